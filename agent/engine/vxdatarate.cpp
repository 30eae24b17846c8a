#include "engine/vxdatarate.h"
