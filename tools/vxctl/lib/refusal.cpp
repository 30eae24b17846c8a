/*
 * Turns a refused command's result into one line for the user. describeFailure flattens the
 * agent's multi-line error text after the status name and OS error. refusal prefixes the agent,
 * command name and socket, and expectOk and failureOf throw or return that text.
 */
#include "refusal.h"

#include <cstdio>

#include "wirejson.h"

namespace ctl {

std::string describeFailure(const Res& r, const std::string& errorText) {
  std::string s = statusName(r.status);
  // The agent's text: the status message, then "\n      Function:  name"
  // and "\n      OS call:   name" lines; shown on one line.
  std::string t;
  bool space = false;
  // Runs of spaces and tabs become one space, and each newline becomes ";". For example, "in use\n
  // Function:  bind" gives "in use; Function: bind".
  for (char ch : errorText) {
    if (ch == '\n') {
      t += ";";
      space = true;
    } else if (ch == ' ' || ch == '\t') {
      space = true;
    } else {
      if (space && !t.empty()) t += ' ';
      space = false;
      t += ch;
    }
  }
  if (!t.empty()) s += ": " + t;
  if (r.osError) s += " (OS error " + std::to_string(r.osError) + ")";
  return s;
}

std::string refusal(const Agent& a, const Result& r, uint32_t sid) {
  if (r->status == E_OK) return "";
  const char* n = cmdTypeName(r->type);
  std::string on;
  if (sid != SID_NONE) {
    char t[16];
    // The socket id as eight hex digits, so 2 gives 0x00000002.
    std::snprintf(t, sizeof t, "0x%08x", sid);
    on = std::string(" on socket ") + t;
  }
  return "agent " + a.name() + " refused " + (n ? n : "a command") + on + ": " +
         describeFailure(*r.get(), r.errorText());
}

void expectOk(const Agent& a, const Result& r, uint32_t sid) {
  std::string e = refusal(a, r, sid);
  if (!e.empty()) throw CtlError(e);
}

std::string failureOf(const Outcome& o, const Agent& a, uint32_t sid) {
  // A link failure takes precedence over the result. No result and no link error means success, so
  // the text is empty.
  if (!o.linkError.empty()) return o.linkError;
  return o.result ? refusal(a, *o.result, sid) : "";
}

}  // namespace ctl
