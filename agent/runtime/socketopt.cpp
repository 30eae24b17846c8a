#include "runtime/socketopt.h"
