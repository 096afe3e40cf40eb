#include "platform/CallThunk.h"
