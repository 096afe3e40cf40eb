#include "platform/WinError.h"
