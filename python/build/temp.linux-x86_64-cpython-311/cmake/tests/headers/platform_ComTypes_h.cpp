#include "platform/ComTypes.h"
