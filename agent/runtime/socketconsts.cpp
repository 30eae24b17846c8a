#include "runtime/socketconsts.h"
