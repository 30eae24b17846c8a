#include "runtime/list.h"
