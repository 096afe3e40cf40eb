#include "platform/OleAuto.h"
