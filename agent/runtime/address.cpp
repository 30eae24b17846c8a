#include "runtime/address.h"
