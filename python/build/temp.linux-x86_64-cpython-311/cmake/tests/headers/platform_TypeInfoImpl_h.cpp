#include "platform/TypeInfoImpl.h"
