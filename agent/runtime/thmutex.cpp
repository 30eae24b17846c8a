#include "runtime/thmutex.h"
