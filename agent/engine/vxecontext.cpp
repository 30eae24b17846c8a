#include "engine/vxecontext.h"
