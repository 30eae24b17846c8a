#include "link/vxinfo.h"
