#include "platform/TypeLibDesc.h"
