#include "runtime/buf.h"
