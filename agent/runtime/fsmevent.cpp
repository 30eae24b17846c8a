#include "runtime/fsmevent.h"
