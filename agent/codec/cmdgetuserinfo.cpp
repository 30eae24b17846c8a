/*
 * Empty handlers for the get-user-information command; only the common envelope is sent.
 */
#include "codec/cmdgetuserinfo.h"

#include "codec/cmd.h"

Status cmdGetUserInfoInit(Cmd*) { return E_OK; }
void cmdGetUserInfoCleanup(Cmd*) {}
Status cmdGetUserInfoEncode(const Cmd*, MsgEncoder*) { return E_OK; }
Status cmdGetUserInfoDecode(Cmd*, MsgDecoder*) { return E_OK; }
