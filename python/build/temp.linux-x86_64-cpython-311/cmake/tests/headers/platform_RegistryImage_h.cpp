#include "platform/RegistryImage.h"
