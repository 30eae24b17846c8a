#include "runtime/scheduler.h"
