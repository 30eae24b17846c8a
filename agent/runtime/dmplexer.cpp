#include "runtime/dmplexer.h"
