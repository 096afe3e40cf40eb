#include "SND/DynamicsGains.h"
