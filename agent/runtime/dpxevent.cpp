#include "runtime/dpxevent.h"
