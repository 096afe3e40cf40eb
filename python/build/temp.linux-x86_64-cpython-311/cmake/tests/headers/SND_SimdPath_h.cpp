#include "SND/SimdPath.h"
