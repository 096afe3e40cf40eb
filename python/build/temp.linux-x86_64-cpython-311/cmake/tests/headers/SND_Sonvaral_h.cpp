#include "SND/Sonvaral.h"
