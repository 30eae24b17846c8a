#include "runtime/flow.h"
