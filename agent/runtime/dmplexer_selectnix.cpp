#include "runtime/dmplexer_selectnix.h"
