/*
 * Keeps the execution-time hooks as no-ops; the print label is ignored.
 */
#include "runtime/exectime.h"

void execTimeInit(void) {}
void execTimeCleanup(void) {}
void execTimePrint(const char*) {}
