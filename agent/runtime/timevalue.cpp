#include "runtime/timevalue.h"
