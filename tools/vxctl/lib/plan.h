// vxctl plan: many flows across many agents at once, from a JSON file.
//
//   {
//     "agents":   {"a": "10.0.0.1", "b": {"host": "10.0.0.2:51234", "data": "192.168.7.2"}},
//     "interval": 1,
//     "defaults": {"protocol": "udp", "rate": "10M", "duration": 5},
//     "flows": [
//       {"name": "voice", "sender": "a", "receiver": "b", "rate": "64k", "size": 200, "duration": 10},
//       {"name": "bulk", "protocol": "tcp", "sender": "b", "receiver": "a", "start_offset": 2, "bytes": "50M"}
//     ]
//   }
#pragma once
#include <map>
#include <string>

#include "traffic.h"

namespace ctl {

struct PlanOptions {
  std::map<std::string, std::string> agents;  // --agent NAME=HOST[:PORT], over the plan's own
  double interval = -1;                       // --interval, over the plan's (negative: not given)
  double timeout = 0;                         // --timeout, over the plan's (0: not given)
};

// Reads a plan into the test it describes; throws CtlError ("plan: flow 2:
// unknown agent \"zz\"") for a plan that cannot be read or is malformed.
TestParams loadPlan(const std::string& path, const PlanOptions& o);

// "10M", "1.5G", "8000" with decimal multipliers k, M, G; false, with the
// reason, for anything else.
bool parseAmount(const std::string& text, uint64_t* out, std::string* why);

}  // namespace ctl
