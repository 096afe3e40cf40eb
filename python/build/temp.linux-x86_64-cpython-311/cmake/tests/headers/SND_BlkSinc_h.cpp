#include "SND/BlkSinc.h"
