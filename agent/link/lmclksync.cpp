#include "link/lmclksync.h"
