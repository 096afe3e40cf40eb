#include "SND/SndTypes.h"
