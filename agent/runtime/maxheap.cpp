#include "runtime/maxheap.h"
