/*
 * Turns a JSON plan file into the TestParams of a multi-flow test. loadPlan parses the file and
 * rejects any top-level, agent, defaults or flow member outside the known sets. It then builds an
 * agent table from the plan, with command-line hosts laid over it, and looks up each flow's sender
 * and receiver names in that table. Each flow is the defaults object with the flow's own members
 * laid over it. Amounts go through amountOf, which takes plain numbers or texts with k/M/G
 * multipliers via parseAmount. Every malformed input throws CtlError naming the member, and the
 * flow by its 1-based position.
 */
#include "plan.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace ctl {

namespace {

using json = nlohmann::json;

// The members a flow may carry; "defaults" accepts the same set except "name", which must differ
// per flow.
const std::set<std::string> kFlowKeys = {"name",     "protocol", "sender", "receiver",     "rate",       "size",
                                         "duration", "bytes",    "delay",  "start_offset", "recv_buffer"};

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// A number, or a text with a multiplier ("10M").
uint64_t amountOf(const json& v, const std::string& where, const std::string& key) {
  // Non-negative JSON integers pass unchanged. Non-negative floats are rounded to the nearest
  // integer, so 2.5 gives 3. A negative integer is neither unsigned nor a string, so it ends in
  // the throw below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float() && v.get<double>() >= 0) return uint64_t(v.get<double>() + 0.5);
  // Preset so that a value that is not a string reports the generic message; parseAmount replaces
  // it with its own reason when a text fails.
  std::string why = "must be a number or a text such as \"10M\"";
  uint64_t n = 0;
  if (v.is_string() && parseAmount(v.get<std::string>(), &n, &why)) return n;
  throw CtlError("plan: " + where + ": " + inQuotes(key) + " " + why);
}

// Any JSON number of 0 or more passes, integers included. Callers that need more than 0 (timeout,
// duration) check that themselves.
double secondsOf(const json& v, const std::string& where, const std::string& key) {
  if (!v.is_number() || v.get<double>() < 0)
    throw CtlError("plan: " + where + ": " + inQuotes(key) + " must be seconds (a number, 0 or more)");
  return v.get<double>();
}

// A plan agent: its control HOST[:PORT] text and an optional data address, which stays empty when
// not given.
struct PlanAgent {
  std::string host, data;
};

}  // namespace

// std::stod reads the leading number (skipping leading whitespace), and the rest must be empty or
// exactly one unit. For example, "1.5G" gives v = 1.5, unit "G" and 1500000000. "10 M" leaves the
// unit " M", which is refused, and a lower-case "m" is refused too.
bool parseAmount(const std::string& s, uint64_t* out, std::string* why) {
  size_t used = 0;
  double v = 0;
  try {
    // stod throws for text with no number at the start and for values beyond double; both end up
    // as "not a number".
    v = std::stod(s, &used);
  } catch (...) {
    *why = "not a number: " + s;
    return false;
  }
  std::string unit = s.substr(used);
  double mul = 1;
  if (unit == "k" || unit == "K")
    mul = 1e3;
  else if (unit == "M")
    mul = 1e6;
  else if (unit == "G")
    mul = 1e9;
  else if (!unit.empty()) {
    *why = "unknown unit \"" + unit + "\" (use k, M or G)";
    return false;
  }
  // !(v >= 0) also catches NaN. The 1.8e19 bound keeps the product under 2^64 (about 1.845e19), so
  // the cast to uint64_t fits. Adding 0.5 rounds to the nearest integer.
  if (!(v >= 0) || v * mul > 1.8e19) {
    *why = "out of range: " + s;
    return false;
  }
  *out = uint64_t(v * mul + 0.5);
  return true;
}

TestParams loadPlan(const std::string& path, const PlanOptions& o) {
  std::ifstream f(path);
  if (!f) throw CtlError("cannot read plan " + path);
  json p;
  try {
    p = json::parse(f);
  } catch (const json::exception& e) {
    throw CtlError("plan " + path + ": not JSON: " + e.what());
  }
  if (!p.is_object()) throw CtlError("plan: not a JSON object");
  // Every top-level key is checked before any value is read, so a misspelled member fails even
  // when the rest of the plan is valid.
  for (auto it = p.begin(); it != p.end(); ++it)
    if (!std::set<std::string>{"agents", "interval", "timeout", "payload_type", "payload_size", "validate", "defaults",
                               "flows"}
             .count(it.key()))
      throw CtlError("plan: unknown member " + inQuotes(it.key()));

  TestParams t;
  t.kind = "plan";
  t.isolateAgents = true;
  std::map<std::string, PlanAgent> agents;
  if (p.contains("agents")) {
    if (!p["agents"].is_object()) throw CtlError("plan: \"agents\" must map names to HOST[:PORT]");
    // An agent is either a plain HOST[:PORT] text or an object with a required text "host" and an
    // optional text "data"; any other member is refused.
    for (auto& [name, v] : p["agents"].items()) {
      PlanAgent a;
      if (v.is_string()) {
        a.host = v.get<std::string>();
      } else if (v.is_object() && v.contains("host") && v["host"].is_string()) {
        for (auto& [k, x] : v.items())
          if (k != "host" && k != "data")
            throw CtlError("plan: agent " + inQuotes(name) + ": unknown member " + inQuotes(k));
        a.host = v["host"].get<std::string>();
        if (v.contains("data")) {
          if (!v["data"].is_string()) throw CtlError("plan: agent " + inQuotes(name) + ": \"data\" must be an address");
          a.data = v["data"].get<std::string>();
        }
      } else {
        throw CtlError("plan: agent " + inQuotes(name) + " must be HOST[:PORT] or {\"host\": ..., \"data\": ...}");
      }
      agents[name] = a;
    }
  }
  // A --agent entry replaces only the host of a plan agent of the same name, keeping its data
  // address, or adds a new agent that has no data address.
  for (auto& [name, host] : o.agents) agents[name].host = host;
  if (agents.empty()) throw CtlError("plan: no agents (give \"agents\" or --agent NAME=HOST)");

  // Precedence: the option when it is 0 or more, else the plan's value, else 1 second.
  t.interval = o.interval >= 0 ? o.interval : p.contains("interval") ? secondsOf(p["interval"], "plan", "interval") : 1;
  // A positive option wins, else the plan's value. When neither is given, t.timeout keeps its
  // TestParams default, and the check below still requires it to be more than 0, so a plan timeout
  // of 0 is refused.
  if (o.timeout > 0)
    t.timeout = o.timeout;
  else if (p.contains("timeout"))
    t.timeout = secondsOf(p["timeout"], "plan", "timeout");
  if (!(t.timeout > 0)) throw CtlError("plan: \"timeout\" must be more than 0 s");
  if (p.contains("payload_type")) {
    // Only JSON unsigned integers 1..3 pass; a float such as 2.0 is refused.
    if (!p["payload_type"].is_number_unsigned() || p["payload_type"].get<uint64_t>() < 1 ||
        p["payload_type"].get<uint64_t>() > 3)
      throw CtlError("plan: \"payload_type\" must be 1, 2 or 3");
    t.payloadType = p["payload_type"].get<uint32_t>();
  }
  if (p.contains("payload_size")) t.payloadSize = uint32_t(amountOf(p["payload_size"], "plan", "payload_size"));
  if (p.contains("validate")) {
    if (!p["validate"].is_boolean()) throw CtlError("plan: \"validate\" must be true or false");
    t.validate = p["validate"].get<bool>();
  }
  // A missing "defaults" becomes an empty object; one that is present but not an object is refused
  // on the next line.
  json defaults = p.value("defaults", json::object());
  if (!defaults.is_object()) throw CtlError("plan: \"defaults\" must be an object of flow members");
  for (auto& [k, v] : defaults.items())
    if (!kFlowKeys.count(k) || k == "name") throw CtlError("plan: defaults: unknown member " + inQuotes(k));
  if (!p.contains("flows") || !p["flows"].is_array() || p["flows"].empty())
    throw CtlError("plan: \"flows\" must list the flows");

  for (size_t i = 0; i < p["flows"].size(); ++i) {
    std::string where = "flow " + std::to_string(i + 1);
    json fl = p["flows"][i];
    if (!fl.is_object()) throw CtlError("plan: " + where + ": not an object");
    for (auto& [k, v] : fl.items())
      if (!kFlowKeys.count(k)) throw CtlError("plan: " + where + ": unknown member " + inQuotes(k));
    // Shallow merge: the flow's members overwrite the defaults key by key, so a flow's "rate"
    // replaces the default "rate" whole.
    json m = defaults;
    for (auto& [k, v] : fl.items()) m[k] = v;
    FlowParams s;
    if (m.contains("name")) {
      if (!m["name"].is_string()) throw CtlError("plan: " + where + ": \"name\" must be a text");
      s.name = m["name"].get<std::string>();
    }
    std::string proto = m.value("protocol", std::string("udp"));
    if (proto != "udp" && proto != "tcp")
      throw CtlError("plan: " + where + ": \"protocol\" must be \"udp\" or \"tcp\"");
    s.udp = proto == "udp";
    // One loop handles both roles; the ternaries pick the sender or receiver fields to fill from
    // the agent table.
    for (const char* role : {"sender", "receiver"}) {
      if (!m.contains(role) || !m[role].is_string())
        throw CtlError("plan: " + where + ": " + inQuotes(role) + " is missing");
      std::string name = m[role].get<std::string>();
      auto a = agents.find(name);
      if (a == agents.end()) throw CtlError("plan: " + where + ": unknown agent " + inQuotes(name));
      (std::string(role) == "sender" ? s.sender : s.receiver) = a->second.host;
      (std::string(role) == "sender" ? s.senderData : s.receiverData) = a->second.data;
    }
    if (m.contains("rate")) s.rate = amountOf(m["rate"], where, "rate");
    if (m.contains("size")) {
      uint64_t n = amountOf(m["size"], where, "size");
      if (n == 0 || n > 0xFFFFFFFFu) throw CtlError("plan: " + where + ": \"size\" must be at least 1 byte");
      s.size = uint32_t(n);
    }
    // The pair is refused only when the merged flow has both keys and the flow itself gives both
    // or neither. For example, defaults {"duration": 5} with a flow giving {"bytes": "1M"} passes,
    // because only the flow has "bytes". Defaults holding both, with a flow giving neither, fails.
    if (m.contains("bytes") && m.contains("duration") && fl.contains("bytes") == fl.contains("duration"))
      throw CtlError("plan: " + where + ": give \"bytes\" or \"duration\", not both");
    // A flow's own bytes or duration wins over the defaults' other one.
    bool byBytes = fl.contains("bytes") || (!fl.contains("duration") && m.contains("bytes"));
    if (byBytes) {
      s.bytes = amountOf(m["bytes"], where, "bytes");
      if (s.bytes == 0) throw CtlError("plan: " + where + ": \"bytes\" must be at least 1");
    } else if (m.contains("duration")) {
      s.seconds = secondsOf(m["duration"], where, "duration");
      if (s.seconds <= 0) throw CtlError("plan: " + where + ": \"duration\" must be more than 0 s");
    } else {
      // With neither bytes nor duration anywhere, a flow runs for 10 seconds.
      s.seconds = 10;
    }
    if (m.contains("start_offset")) s.startOffset = secondsOf(m["start_offset"], where, "start_offset");
    if (m.contains("delay")) {
      if (!m["delay"].is_boolean()) throw CtlError("plan: " + where + ": \"delay\" must be true or false");
      s.delay = m["delay"].get<bool>();
    }
    // An oversized receive buffer is clamped to the largest 32-bit value rather than refused.
    if (m.contains("recv_buffer"))
      s.recvBuffer = uint32_t(std::min<uint64_t>(amountOf(m["recv_buffer"], where, "recv_buffer"), 0xFFFFFFFFu));
    t.flows.push_back(s);
  }
  return t;
}

}  // namespace ctl
