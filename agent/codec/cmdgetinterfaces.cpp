/*
 * Placeholder handlers for get-interfaces: Init and Cleanup do nothing, and both wire directions
 * give E_NOIMPL.
 */
#include "codec/cmdgetinterfaces.h"

#include "codec/cmd.h"

Status cmdGetInterfacesInit(Cmd*) { return E_OK; }
void cmdGetInterfacesCleanup(Cmd*) {}
Status cmdGetInterfacesEncode(const Cmd*, MsgEncoder*) { return E_NOIMPL; }
Status cmdGetInterfacesDecode(Cmd*, MsgDecoder*) { return E_NOIMPL; }
