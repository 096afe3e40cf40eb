#include "platform/RegistryTransaction.h"
