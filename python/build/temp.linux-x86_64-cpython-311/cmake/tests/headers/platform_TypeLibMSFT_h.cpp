#include "platform/TypeLibMSFT.h"
