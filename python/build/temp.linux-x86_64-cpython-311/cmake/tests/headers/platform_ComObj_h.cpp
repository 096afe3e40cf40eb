#include "platform/ComObj.h"
