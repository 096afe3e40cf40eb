#include "platform/TypeLibReg.h"
