#include "runtime/fsmqueue.h"
