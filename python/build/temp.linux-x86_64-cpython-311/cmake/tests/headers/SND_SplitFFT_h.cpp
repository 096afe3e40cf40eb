#include "SND/SplitFFT.h"
