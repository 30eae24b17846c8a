/*
 * Empty handlers for the get-time command, which carries no fields beyond the envelope.
 */
#include "codec/cmdgettime.h"

#include "codec/cmd.h"

Status cmdGetTimeInit(Cmd*) { return E_OK; }
void cmdGetTimeCleanup(Cmd*) {}
Status cmdGetTimeEncode(const Cmd*, MsgEncoder*) { return E_OK; }
Status cmdGetTimeDecode(Cmd*, MsgDecoder*) { return E_OK; }
