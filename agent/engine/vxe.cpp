#include "engine/vxe.h"
