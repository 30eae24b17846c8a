/* Stand-in: see standin/kernel.h. */
#include <standin/kernel.h>
