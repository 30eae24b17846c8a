// vxctl run: a JSON script of commands per agent and socket, in the JSON
// form of vxwire, with each result printed as one JSON line.
//
//   {
//     "agents":  {"rx": "127.0.0.1", "tx": "127.0.0.1:51234"},
//     "timeout": 10,
//     "steps": [
//       {"agent": "rx", "socket": "srv", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
//       {"agent": "rx", "socket": "srv", "id": "b",
//        "command": {"type": "CMD_BIND", "address": "0.0.0.0:0", "listen": true}},
//       {"agent": "rx", "socket": "srv", "as": "conn", "command": {"type": "CMD_ACCEPT"}},
//       {"agent": "tx", "socket": "cli", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
//       {"agent": "tx", "socket": "cli", "command": {"type": "CMD_CONNECT", "address": "127.0.0.1:${b.port}"}},
//       {"agent": "rx", "socket": "conn", "expect": "E_OK", "command": {"type": "CMD_GET_TIME"}},
//       {"sync": true}
//     ]
//   }
#pragma once
#include <cstdio>
#include <map>
#include <string>

namespace ctl {

struct ScriptOptions {
  std::map<std::string, std::string> agents;  // --agent NAME=HOST[:PORT], over the script's own
  double timeout = 0;                         // 0: the script's, else 10 s
  double connectTimeout = 5;
};

// Runs the script; result lines go to out, problems to err. Returns the
// exit status: 0 when every result had its expected status, 1 otherwise.
// Throws CtlError for a script that cannot be read or is malformed.
int runScript(const std::string& path, const ScriptOptions& o, FILE* out, FILE* err);

}  // namespace ctl
