#include "engine/vxtimestamp.h"
