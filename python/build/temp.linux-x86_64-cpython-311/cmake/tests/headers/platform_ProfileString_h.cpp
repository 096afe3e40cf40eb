#include "platform/ProfileString.h"
