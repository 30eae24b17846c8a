// How a command the agent refused is told to the user.
#pragma once
#include <cstdint>
#include <string>

#include "controller.h"

namespace ctl {

// "E_ADDRINUSE: Address already in use; Function: socketBind; OS call: bind (OS error 98)":
// the status name and the agent's error text on one line.
std::string describeFailure(const Res& r, const std::string& errorText);

// "agent A refused CMD_BIND on socket 0x00000002: <describeFailure>" (the
// socket part only for a socket id other than SID_NONE); empty when the
// result is E_OK.
std::string refusal(const Agent& a, const Result& r, uint32_t sid = SID_NONE);

// Throws CtlError(refusal(a, r, sid)) unless the result is E_OK.
void expectOk(const Agent& a, const Result& r, uint32_t sid = SID_NONE);

// The text of a failed outcome: the link failure, or the refusal; empty for
// a success.
std::string failureOf(const Outcome& o, const Agent& a, uint32_t sid = SID_NONE);

}  // namespace ctl
