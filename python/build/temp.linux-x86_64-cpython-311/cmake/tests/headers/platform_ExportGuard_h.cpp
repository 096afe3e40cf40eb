#include "platform/ExportGuard.h"
