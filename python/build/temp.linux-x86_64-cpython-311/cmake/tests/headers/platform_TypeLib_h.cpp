#include "platform/TypeLib.h"
