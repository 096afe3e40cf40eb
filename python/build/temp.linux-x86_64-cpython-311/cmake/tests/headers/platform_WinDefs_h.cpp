#include "platform/WinDefs.h"
