#include "platform/GuidText.h"
