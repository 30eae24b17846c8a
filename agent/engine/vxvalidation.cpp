#include "engine/vxvalidation.h"
