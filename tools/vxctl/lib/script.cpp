/*
 * Runs a JSON script of agent commands and prints each outcome as one JSON line. load checks the
 * whole file into Step records first, then run connects every agent, waits for clock sync, and
 * drives the controller's event loop. Inside that loop, steps are sent strictly in file order,
 * each once ready says so. sendStep fills ${id.key...} references from earlier results kept in
 * results_ and turns socket names into ids through socks_. Its callback prints the outcome, stores
 * results and binds Accept-created sockets. Any problem only marks the run failed, so the exit
 * status becomes 1 while the run carries on.
 */
#include "script.h"

#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "controller.h"
#include "refusal.h"
#include "wirejson.h"

namespace ctl {

namespace {

// One parsed step. A sync step holds only sync=true and waits for every pending command. Other
// steps always have agent, socket and command filled in by load, with socket defaulting to "main".
struct Step {
  bool sync = false;
  std::string agent;
  json socket;  // name (string) or literal id (number)
  json command;
  // id names this step's result for later ${id...} references; as names the socket a successful
  // Accept creates.
  std::string id, as;
  // The status name the top-level result must carry; any other status is reported as a problem.
  std::string expect = "E_OK";
  std::set<std::string> refs;  // ids whose results the command refers to
};

// A reference ${id.key.key...} inside a string.
struct Ref {
  // pos and len span the whole "${...}" text, braces included, so substitute can splice around it.
  size_t pos, len;
  std::string id;
  std::vector<std::string> path;
};

// Any other character inside the braces makes findRefs reject that reference.
bool refChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Reads an id, then dot-separated keys, up to "}". A reference with an empty part, a bad character
// or no closing brace is left as plain text, as with "${a.}" or "${a b}". "x${s1.res.id}y" gives
// id "s1", path ["res","id"], pos 1 and len 12.
std::vector<Ref> findRefs(const std::string& s) {
  std::vector<Ref> out;
  for (size_t i = 0; (i = s.find("${", i)) != std::string::npos;) {
    size_t j = i + 2;
    Ref r{i, 0, "", {}};
    std::string* cur = &r.id;
    bool ok = true;
    while (j < s.size() && s[j] != '}') {
      if (s[j] == '.') {
        if (cur->empty()) ok = false;
        r.path.emplace_back();
        cur = &r.path.back();
      } else if (refChar(s[j])) {
        *cur += s[j];
      } else {
        ok = false;
      }
      ++j;
    }
    if (j < s.size() && ok && !cur->empty()) {
      r.len = j + 1 - i;
      out.push_back(r);
      i = j + 1;
    } else {
      // Rescanning from just past the rejected "${" still finds a later reference, so in "${a
      // ${b}" the reference "${b}" is found.
      i += 2;
    }
  }
  return out;
}

// Only string values are scanned, recursing into object values and array elements; object keys are
// never references.
void collectRefs(const json& j, std::set<std::string>& out) {
  if (j.is_string()) {
    for (auto& r : findRefs(j.get<std::string>())) out.insert(r.id);
  } else if (j.is_structured()) {
    for (auto& v : j) collectRefs(v, out);
  }
}

// Steps are numbered from 1 in every message.
std::string where(size_t i) { return "step " + std::to_string(i + 1); }

// Single-use state for one script. Callbacks run from ctl_'s event loop and write into results_,
// socks_, binding_ and fenced_, which ready and settled then read.
class ScriptRun {
 public:
  ScriptRun(const ScriptOptions& o, FILE* out, FILE* err) : o_(o), out_(out), err_(err) {}
  int run(const std::string& path);

 private:
  void load(const std::string& path);
  bool ready(const Step& s);
  bool settled(bool fence);
  void sendStep(size_t i);
  json lookup(const Ref& ref, size_t step);
  json substitute(const json& j, size_t step);
  uint32_t socketOf(Step& s, Agent& a);
  // Flushes after each line so a reader sees every outcome as it arrives.
  void line(const json& j) {
    std::string t = j.dump();
    std::fprintf(out_, "%s\n", t.c_str());
    std::fflush(out_);
  }
  // Marks the run failed without stopping it.
  void problem(const std::string& t) {
    failed_ = true;
    std::fprintf(err_, "vxctl: %s\n", t.c_str());
  }

  const ScriptOptions& o_;
  FILE* out_;
  FILE* err_;
  Controller ctl_;
  // Filled from the script first, then overwritten by command-line agents of the same name.
  std::map<std::string, std::string> agentEndpoints_;
  // The connections themselves are owned by ctl_.
  std::map<std::string, Agent*> agents_;
  std::vector<Step> steps_;
  double timeout_ = 10;
  std::map<std::string, json> results_;                           // by step id
  std::map<std::string, std::map<std::string, uint32_t>> socks_;  // agent -> socket name -> id
  // (agent, "as" name) pairs whose Accept has not finished; ready holds back steps that use that
  // socket name.
  std::set<std::pair<std::string, std::string>> binding_;         // sockets an Accept will name
  // (agent, socket) pairs with a fencing GetTime in flight, so settled sends at most one per
  // socket at a time.
  std::set<std::pair<Agent*, uint32_t>> fenced_;
  bool failed_ = false;
};

// Checks the entire script before anything is sent, throwing CtlError at the first fault. A bad
// script therefore never reaches an agent.
void ScriptRun::load(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw CtlError("cannot read script " + path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  json j;
  try {
    wireJsonCheckDepth(text);
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw CtlError("script " + path + ": not JSON: " + e.what());
  } catch (const WireJsonError& e) {
    throw CtlError("script " + path + ": " + e.what());
  }
  if (!j.is_object()) throw CtlError("script " + path + ": expected an object with \"steps\"");
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "agents" && it.key() != "steps" && it.key() != "timeout")
      throw CtlError("script: unknown member \"" + it.key() + "\"");
  if (j.contains("agents")) {
    if (!j["agents"].is_object()) throw CtlError("script: \"agents\" must map names to HOST[:PORT]");
    for (auto it = j["agents"].begin(); it != j["agents"].end(); ++it) {
      if (!it.value().is_string()) throw CtlError("script: agent \"" + it.key() + "\" must be \"HOST[:PORT]\"");
      agentEndpoints_[it.key()] = it.value().get<std::string>();
    }
  }
  for (auto& [k, v] : o_.agents) agentEndpoints_[k] = v;
  if (agentEndpoints_.empty()) throw CtlError("script: no agents (give \"agents\" or --agent NAME=HOST)");
  if (j.contains("timeout")) {
    if (!j["timeout"].is_number() || j["timeout"].get<double>() <= 0)
      throw CtlError("script: \"timeout\" must be seconds > 0");
    timeout_ = j["timeout"].get<double>();
  }
  // A positive command-line timeout wins over the script's value.
  if (o_.timeout > 0) timeout_ = o_.timeout;
  if (!j.contains("steps") || !j["steps"].is_array()) throw CtlError("script: \"steps\" must be an array");
  std::set<std::string> ids;
  for (size_t i = 0; i < j["steps"].size(); ++i) {
    const json& sj = j["steps"][i];
    if (!sj.is_object()) throw CtlError("script: " + where(i) + ": not an object");
    Step s;
    for (auto it = sj.begin(); it != sj.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      if (k == "sync") {
        if (!v.is_boolean()) throw CtlError("script: " + where(i) + ": \"sync\" must be true or false");
        s.sync = v.get<bool>();
      } else if (k == "agent" || k == "id" || k == "as" || k == "expect") {
        if (!v.is_string()) throw CtlError("script: " + where(i) + ": \"" + k + "\" must be a string");
        (k == "agent" ? s.agent : k == "id" ? s.id : k == "as" ? s.as : s.expect) = v.get<std::string>();
      } else if (k == "socket") {
        // Negative and fractional numbers are refused as socket ids.
        if (!v.is_string() && !v.is_number_unsigned())
          throw CtlError("script: " + where(i) + ": \"socket\" must be a name or an id");
        s.socket = v;
      } else if (k == "command") {
        if (!v.is_object()) throw CtlError("script: " + where(i) + ": \"command\" must be an object");
        s.command = v;
      } else {
        throw CtlError("script: " + where(i) + ": unknown member \"" + k + "\"");
      }
    }
    // A sync step skips the agent, type, expect and reference checks.
    if (s.sync) {
      if (!s.command.is_null()) throw CtlError("script: " + where(i) + ": a sync step has no command");
      steps_.push_back(s);
      continue;
    }
    if (s.command.is_null()) throw CtlError("script: " + where(i) + ": \"command\" is missing");
    if (s.agent.empty()) {
      // The agent may be left out only when exactly one agent is known.
      if (agentEndpoints_.size() != 1) throw CtlError("script: " + where(i) + ": \"agent\" is missing");
      s.agent = agentEndpoints_.begin()->first;
    }
    if (!agentEndpoints_.count(s.agent)) throw CtlError("script: " + where(i) + ": unknown agent \"" + s.agent + "\"");
    if (s.socket.is_null()) s.socket = "main";
    bool known = false;
    // The type may be a name from cmdTypeName or a number from 1 to 20.
    for (uint32_t t = 1; t <= 20; ++t) {
      const json& ty = s.command.contains("type") ? s.command["type"] : json();
      if ((ty.is_string() && ty.get<std::string>() == cmdTypeName(t)) || (ty.is_number() && ty.get<int64_t>() == t)) {
        known = true;
        if (!s.as.empty() && t != CMD_ACCEPT)
          throw CtlError("script: " + where(i) + ": \"as\" names the socket of an Accept only");
      }
    }
    if (!known) throw CtlError("script: " + where(i) + ": command \"type\" must be a command name or 1-20");
    {
      bool statusKnown = false;
      // Accepted names are errorStr of each status from 0 up to, but not including, E_COUNT.
      for (Status st = 0; st < E_COUNT; ++st) statusKnown |= s.expect == errorStr(st);
      if (!statusKnown) throw CtlError("script: " + where(i) + ": \"expect\" must be a status name such as E_OK");
    }
    // The step's own id is added only after this check. A step therefore cannot refer to itself or
    // to a later step.
    collectRefs(s.command, s.refs);
    for (auto& r : s.refs)
      if (!ids.count(r)) throw CtlError("script: " + where(i) + ": ${" + r + "} refers to no earlier step id");
    if (!s.id.empty()) {
      if (ids.count(s.id)) throw CtlError("script: " + where(i) + ": id \"" + s.id + "\" used twice");
      ids.insert(s.id);
    }
    steps_.push_back(s);
  }
}

// Walks the path through the stored result. A key is matched first as an object member, then as a
// decimal array index below the array's size, so "${a.list.1}" picks element 1 of list. Keeping
// keys under 9 digits keeps stoul in range. results_.at cannot miss here because ready waits for
// every referenced id.
json ScriptRun::lookup(const Ref& ref, size_t step) {
  json v = results_.at(ref.id);
  std::string shown = ref.id;
  for (const std::string& key : ref.path) {
    shown += "." + key;
    if (v.is_object() && v.contains(key)) {
      v = v[key];
    } else if (v.is_array() && key.find_first_not_of("0123456789") == std::string::npos && key.size() < 9 &&
               std::stoul(key) < v.size()) {
      v = v[std::stoul(key)];
    } else {
      throw CtlError(where(step) + ": ${" + shown + "}: the result of \"" + ref.id + "\" has no \"" + key + "\"");
    }
  }
  return v;
}

// A string that is exactly one reference becomes the referenced value with its JSON type, so
// "${a.n}" with n=5 gives the number 5. Mixed text gets each value spliced in, strings unquoted
// and others as compact JSON, so "n=${a.n}" gives "n=5".
json ScriptRun::substitute(const json& j, size_t step) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    std::vector<Ref> refs = findRefs(s);
    if (refs.size() == 1 && refs[0].pos == 0 && refs[0].len == s.size())
      return lookup(refs[0], step);  // keeps the type
    std::string out;
    size_t at = 0;
    for (auto& r : refs) {
      out.append(s, at, r.pos - at);
      json v = lookup(r, step);
      out += v.is_string() ? v.get<std::string>() : v.dump();
      at = r.pos + r.len;
    }
    out.append(s, at, std::string::npos);
    return out;
  }
  if (j.is_object()) {
    json o = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = substitute(it.value(), step);
    return o;
  }
  if (j.is_array()) {
    json a = json::array();
    for (auto& v : j) a.push_back(substitute(v, step));
    return a;
  }
  // Numbers, booleans and null pass through unchanged.
  return j;
}

// A sync step waits for settled(true), which also sends fences. Any other step waits until all its
// referenced results exist and its socket name is not still waiting for an Accept.
bool ScriptRun::ready(const Step& s) {
  if (s.sync) return settled(true);
  for (auto& r : s.refs)
    if (!results_.count(r)) return false;
  if (s.socket.is_string() && binding_.count({s.agent, s.socket.get<std::string>()})) return false;
  return true;
}

// No command is waiting for an outcome. Sockets whose only pending commands
// are unreported get a GetTime behind them, whose result confirms them.
bool ScriptRun::settled(bool fence) {
  bool all = true;
  for (auto& [name, a] : agents_) {
    if (!a->up()) continue;
    for (uint32_t sid : a->pendingSids()) {
      // A closed socket whose pending commands are all unreported will never answer, so it does
      // not hold the run back.
      if (a->onlyUnreportedPending(sid) && a->closed(sid)) continue;  // a closed socket answers nothing more
      all = false;
      // The fence's callback clears the mark. If the socket is still unsettled afterwards, another
      // fence can then be sent.
      if (fence && a->onlyUnreportedPending(sid) && !fenced_.count({a, sid})) {
        fenced_.insert({a, sid});
        a->send(sid, cmdGetTimeOf(), [this, a, sid](const Outcome&) { fenced_.erase({a, sid}); });
      }
    }
  }
  return all;
}

// A numeric socket is used as given, up to 0xFFFFFFFE. A name maps to an id kept per agent, and
// gets a fresh id from newSocketId when it is new or its socket has closed.
uint32_t ScriptRun::socketOf(Step& s, Agent& a) {
  if (s.socket.is_number()) {
    uint64_t v = s.socket.get<uint64_t>();
    if (v > 0xFFFFFFFEu) throw CtlError("socket id out of range");
    return uint32_t(v);
  }
  auto& names = socks_[s.agent];
  std::string n = s.socket.get<std::string>();
  auto it = names.find(n);
  if (it != names.end() && !a.closed(it->second)) return it->second;
  uint32_t sid = a.newSocketId();
  names[n] = sid;
  return sid;
}

// Substitution happens at send time, so references see results that arrived after loading. Any
// CtlError carries the step prefix and makes run stop sending further steps.
void ScriptRun::sendStep(size_t i) {
  Step& s = steps_[i];
  if (s.sync) return;
  Agent& a = *agents_.at(s.agent);
  json cj = substitute(s.command, i);
  Command c = Command::empty();
  try {
    cmdFromJson(cj, c.get());
  } catch (const WireJsonError& e) {
    throw CtlError("script: " + where(i) + ": " + e.what());
  }
  uint32_t sid = socketOf(s, a);
  std::string sockName = s.socket.is_string() ? s.socket.get<std::string>() : std::to_string(sid);
  // Inserted before sending, so later steps using the as-name wait at once. The callback removes
  // it on a link error or a top-level result.
  if (!s.as.empty()) binding_.insert({s.agent, s.as});
  try {
    // Outcomes with element >= 0 are per-element: they are printed, must be E_OK, and are neither
    // stored nor used to bind a socket. The top-level outcome (element < 0) is checked against
    // expect.
    a.send(sid, c, [this, i, sid, sockName](const Outcome& o) {
      Step& st = steps_[i];
      if (o.suppressed) return;
      json l;
      l["step"] = i + 1;
      l["agent"] = st.agent;
      l["socket"] = sockName;
      l["socketId"] = sid;
      if (o.element >= 0) l["element"] = o.element;
      if (!o.linkError.empty()) {
        l["error"] = o.linkError;
        line(l);
        // Only a link error on the whole command counts as a problem; an element's link error is
        // just printed.
        if (o.element < 0) problem(where(i) + ": " + o.linkError);
        if (!st.as.empty()) binding_.erase({st.agent, st.as});
        return;
      }
      const Res& r = *o.result->get();
      json rj = resToJson(r);
      l["result"] = rj;
      line(l);
      std::string want = o.element < 0 ? st.expect : "E_OK";
      if (statusName(r.status) != want) {
        const char* n = cmdTypeName(r.type);
        problem(where(i) + ": " + (n ? n : "command") + " on " + st.agent + "/" + sockName + ": " +
                describeFailure(r, o.result->errorText()) + (want != "E_OK" ? " (expected " + want + ")" : ""));
      }
      if (o.element < 0) {
        if (!st.id.empty()) results_[st.id] = rj;
        if (!st.as.empty()) {
          binding_.erase({st.agent, st.as});
          // Only a successful Accept binds the name to the new socket id.
          if (r.type == CMD_ACCEPT && r.status == E_OK) socks_[st.agent][st.as] = r.accept.socketId;
        }
      }
    });
  } catch (const CtlError& e) {
    throw CtlError(where(i) + ": " + e.what());
  }
}

// Order matters here. Agents connect only after the clock server and the unexpected-result handler
// are in place, and steps run only after each agent's clock sync wait. The predicate sends as many
// ready steps as it can each time it is called. It finishes once every step is sent, or sending
// has stopped, and settled holds.
int ScriptRun::run(const std::string& path) {
  load(path);
  std::string why;
  if (!ctl_.startClockServer(&why)) std::fprintf(err_, "vxctl: warning: cannot answer clock sync (%s)\n", why.c_str());
  // Results no command is waiting for are printed with "unexpected", naming the agent found by
  // pointer. They are not counted as problems.
  ctl_.onUnexpected = [this](Agent& a, uint32_t sid, const Result& r) {
    json l;
    for (auto& [n, p] : agents_)
      if (p == &a) l["agent"] = n;
    l["socketId"] = sid;
    l["unexpected"] = true;
    l["result"] = resToJson(*r.get());
    line(l);
  };
  for (auto& [name, endpoint] : agentEndpoints_) agents_[name] = &ctl_.connect(endpoint, o_.connectTimeout);
  for (auto& [name, a] : agents_) ctl_.waitClockSync(*a, 3);
  size_t next = 0;
  bool stopped = false;  // a step could not be sent: no more are, but results still come
  try {
    ctl_.runUntil(
        [&] {
          // A step that is not ready holds back every later step, even those for other agents.
          while (!stopped && next < steps_.size() && ready(steps_[next])) {
            try {
              sendStep(next++);
            } catch (const CtlError& e) {
              problem(e.what());
              stopped = true;
            }
          }
          // After a send failure the loop still waits for settled, so outstanding results are
          // still printed.
          if (!stopped && next < steps_.size()) return false;
          return settled(true);
        },
        timeout_, "running the script");
  } catch (const CtlError& e) {
    // Recorded rather than passed on, so the exit status reflects it.
    problem(e.what());
  }
  // An agent that went down with a failure message fails the run even when no step reported it.
  for (auto& [name, a] : agents_)
    if (!a->up() && !a->failure().empty()) failed_ = true;
  return failed_ ? 1 : 0;
}

}  // namespace

// Returns 0 when nothing went wrong, otherwise 1. A CtlError from load is not caught inside run
// and reaches the caller.
int runScript(const std::string& path, const ScriptOptions& o, FILE* out, FILE* err) {
  ScriptRun r(o, out, err);
  return r.run(path);
}

}  // namespace ctl
