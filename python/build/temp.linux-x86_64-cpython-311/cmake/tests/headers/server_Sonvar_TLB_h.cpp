#include "server/Sonvar_TLB.h"
