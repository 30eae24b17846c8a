#include "runtime/buflist.h"
