#include "server/SonvarizerImpl.h"
