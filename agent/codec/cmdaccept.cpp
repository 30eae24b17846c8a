/*
 * Empty handlers for the accept command, which carries no fields.
 */
#include "codec/cmdaccept.h"

#include "codec/cmd.h"

Status cmdAcceptInit(Cmd*) { return E_OK; }
void cmdAcceptCleanup(Cmd*) {}
Status cmdAcceptEncode(const Cmd*, MsgEncoder*) { return E_OK; }
Status cmdAcceptDecode(Cmd*, MsgDecoder*) { return E_OK; }
