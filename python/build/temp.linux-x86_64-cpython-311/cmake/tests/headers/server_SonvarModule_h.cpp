#include "server/SonvarModule.h"
