#include "link/sockidmgr.h"
