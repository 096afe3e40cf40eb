#include "platform/ErrorInfo.h"
