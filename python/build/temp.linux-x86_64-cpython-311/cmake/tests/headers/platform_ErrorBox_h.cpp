#include "platform/ErrorBox.h"
