#include "engine/vxe.h"

// Placeholder: ends the flow at once until the command cycle is built.
Status vxeInitState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)flow;
  (void)event;
  return errorExit(ctx, E_OK, "vxeInitState");
}
