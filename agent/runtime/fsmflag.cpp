#include "runtime/fsmflag.h"
