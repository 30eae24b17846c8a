#include "runtime/endian.h"
