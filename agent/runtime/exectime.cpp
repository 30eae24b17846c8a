#include "runtime/exectime.h"
