/*
 * Turns a JSON traffic-test report into one self-contained HTML page: summary facts, a flow table,
 * a clock-sync table and inline SVG plots of throughput, loss and one-way delay. readReport first
 * builds a Model whose streams are keyed by socket text and filled from the plan's flows, the
 * interval rows, the end figures, the delay samples and the failures, in that order. The section
 * writers read only that Model and the json it points into, so the report must outlive the
 * rendering. The json readers turn any missing or wrongly typed member into an empty value, so a
 * malformed report yields fewer facts rather than an exception. Text taken from the report goes
 * through esc before it is written.
 */
#include "htmlreport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace ctl {

namespace {

using json = nlohmann::json;
using Num = std::optional<double>;

// ---- Reading the report. Every member may be absent or of another type
// than expected (old files, other tools, hand edits): such a member counts
// as absent.

const json* member(const json* j, const char* k) {
  // A null j or a non-object yields null, so lookups can be chained, as in object(object(root,
  // "start"), "vexil"), and stay null from the first missing level on.
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(k);
  return it == j->end() ? nullptr : &*it;
}

// Only an object member counts; an array or scalar with the same name is treated as absent.
const json* object(const json* j, const char* k) {
  const json* m = member(j, k);
  return m && m->is_object() ? m : nullptr;
}

// Only an array member counts, so callers may index it and take size() without further checks.
const json* list(const json* j, const char* k) {
  const json* m = member(j, k);
  return m && m->is_array() ? m : nullptr;
}

// Non-finite values are dropped as well as non-numbers, so no NaN or infinity reaches the
// formatting or the plot coordinates.
Num number(const json* j, const char* k) {
  const json* m = member(j, k);
  if (!m || !m->is_number()) return std::nullopt;
  double v = m->get<double>();
  return std::isfinite(v) ? Num(v) : std::nullopt;
}

// A number or boolean under this name gives an empty value; nothing is converted to text.
std::optional<std::string> text(const json* j, const char* k) {
  const json* m = member(j, k);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A number here is not a boolean; callers that accept both forms, such as the "reverse" flag,
// check number() separately.
std::optional<bool> boolean(const json* j, const char* k) {
  const json* m = member(j, k);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// A stream's socket number as a key ("5"); the samples object uses the same
// text as its member names. Empty when it is no whole number.
std::string socketKey(const json* v) {
  // Unsigned is tested before signed because nlohmann's is_number_integer is true for both, and
  // the unsigned branch keeps values above the int64 range printable. A float counts only when
  // whole, finite and below 1e15 in magnitude, so 5.0 gives "5" and matches the samples key "5",
  // while 5.5 gives an empty key.
  if (!v) return "";
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(int64_t(d));
  }
  return "";
}

// ---- Text.

[[gnu::format(printf, 1, 2)]] std::string fmt(const char* f, ...) {
  // The first vsnprintf writes into a 256-byte stack buffer and returns the full length without
  // the terminator. A longer result is formatted again from the copy b, since the first call used
  // up a; for a 300-character result the string is sized 301, written, then cut back to 300. A
  // negative return (an encoding error) yields an empty string.
  va_list a, b;
  va_start(a, f);
  va_copy(b, a);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, f, a);
  va_end(a);
  std::string s;
  if (n >= 0 && size_t(n) < sizeof small) {
    s.assign(small, size_t(n));
  } else if (n >= 0) {
    s.resize(size_t(n) + 1);
    std::vsnprintf(s.data(), s.size(), f, b);
    s.resize(size_t(n));
  }
  va_end(b);
  return s;
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  // at() gives 0 past the end, so a sequence cut off by the end of s fails its continuation test
  // instead of reading beyond it. Lead bytes 0xC0, 0xC1 and above 0xF4 are rejected, and the
  // narrowed second-byte ranges for E0, ED, F0 and F4 reject overlong forms, surrogates and code
  // points above U+10FFFF.
  auto at = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Text for HTML content and attribute values: markup characters escaped,
// control characters and malformed UTF-8 replaced by U+FFFD.
std::string esc(std::string_view s) {
  // ASCII is handled byte by byte: the five markup characters become entities, so the result can
  // stand in single- or double-quoted attributes, and tab and newline are kept while the other C0
  // controls and DEL are replaced.
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ? kReplacement : std::string(1, char(c));
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    // C1 controls U+0080 to U+009F are encoded as C2 followed by a byte below A0. A malformed byte
    // is skipped alone, so the next byte is examined again as a possible lead byte; a C1 control
    // is skipped as its two bytes.
    bool c1Control = n == 2 && c == 0xC2 && (unsigned char)s[i + 1] < 0xA0;
    if (n == 0 || c1Control) {
      o += kReplacement;
      i += n ? n : 1;
    } else {
      o.append(s.substr(i, n));
      i += n;
    }
  }
  return o;
}

// At most three significant digits, no exponent for everyday magnitudes.
std::string decimal(double v) {
  // Examples: 1234.56 gives "1235", 42.37 gives "42.4", 3.14159 gives "3.14", 0.0456 gives
  // "0.046", 0.004 gives "0.004", and anything from 1e15 up uses exponent form.
  double a = std::fabs(v);
  if (a == 0) return "0";
  if (a >= 1e15) return fmt("%.3g", v);
  if (a >= 100) return fmt("%.0f", v);
  if (a >= 10) return fmt("%.1f", v);
  if (a >= 1) return fmt("%.2f", v);
  if (a >= 0.01) return fmt("%.3f", v);
  return fmt("%.2g", v);
}

struct Unit {
  double div;
  const char* name;
};

// The unit depends only on the magnitude; throughputPlot picks it once from the largest value, so
// every line of a plot shares one scale.
Unit bitUnit(double bps) {
  double a = std::fabs(bps);
  if (a >= 1e9) return {1e9, "Gbit/s"};
  if (a >= 1e6) return {1e6, "Mbit/s"};
  if (a >= 1e3) return {1e3, "kbit/s"};
  return {1, "bit/s"};
}

std::string bits(double bps) {
  Unit u = bitUnit(bps);
  return decimal(bps / u.div) + " " + u.name;
}

// Decimal thousands, not 1024: 2500000 is divided to 2500, then to 2.5, and gives "2.50 MB".
// Values beyond the petabyte range stay in PB with a larger number.
std::string bytes(double n) {
  static constexpr std::array<const char*, 5> kUnits = {"kB", "MB", "GB", "TB", "PB"};
  if (std::fabs(n) < 1000) return fmt("%.0f bytes", n);
  size_t k = 0;
  n /= 1000;
  while (std::fabs(n) >= 1000 && k + 1 < kUnits.size()) n /= 1000, ++k;
  return decimal(n) + " " + kUnits[k];
}

std::string ms(double v) { return decimal(v) + " ms"; }
std::string pct(double v) { return decimal(v) + " %"; }
std::string secs(double v) { return decimal(v) + " s"; }
std::string count(double v) { return fmt("%.0f", v); }
// Microseconds, as milliseconds from 1 ms on.
std::string micros(double us) { return std::fabs(us) < 1000 ? decimal(us) + " &micro;s" : ms(us / 1000); }

// Stream colours (distinguishable with the common colour-vision deficiencies
// for the first seven); the CSS swatch classes c0.. use the same table.
constexpr std::array<const char*, 10> kColours = {"#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00",
                                                  "#56b4e9", "#8c564b", "#7f7f7f", "#bcbd22", "#6a3d9a"};

// ---- The report as streams with their interval rows, end figures,
// delay samples and failures.

struct Row {
  // Times are seconds from the test's start; readIntervals keeps t1 at or above t0, so mid() and
  // widths are never negative. o points into the report.
  double t0 = 0, t1 = 0;  // seconds from the test's start
  const json* o = nullptr;
  double mid() const { return (t0 + t1) / 2; }
};

// key is the socket text, or "#k" for interval streams without a socket, "flow N" for plan flows
// without one and "?" for failures without one; label is set last in readReport.
struct Stream {
  std::string key, label;
  // The stream's creation index, so streams get distinct colours in the order they are first seen;
  // swatch() and the CSS classes wrap it modulo the table size.
  size_t colour = 0;
  // Null for a stream that appears only in the intervals, end figures, samples or failures.
  const json* flow = nullptr;  // its entry in start.vexil.flows
  const json* fin = nullptr;   // its end figures, the receiving side's when both are there
  std::vector<Row> rows;
  // Only streams listed in vexil.owd_samples have samples; delayPlots draws them as dots instead
  // of bands.
  std::vector<std::array<double, 2>> samples;  // (seconds, one-way delay in ms)
  std::vector<std::string> errors;
  const char* swatch() const { return kColours[colour % kColours.size()]; }
};

// Every pointer refers into the report json and is null when that part is absent or not an object.
struct Model {
  const json* root = nullptr;
  const json* start = nullptr;
  const json* end = nullptr;
  const json* test = nullptr;  // start.test_start
  const json* vstart = nullptr;
  const json* vend = nullptr;
  std::vector<Stream> streams;
  // Indexes rather than pointers, because streams grows and push_back may move its elements.
  std::map<std::string, size_t> byKey;
  // Only intervals that carry a "sum" object add a row here.
  std::vector<Row> sums;  // each interval's sum
  // Counts every interval entry that is an object, with or without a sum, for the plot
  // descriptions and the note shown at zero.
  size_t intervals = 0;

  // Finds or appends the stream for a key. A reference it returns stays valid only until a new key
  // is added, since appending may move the vector.
  Stream& stream(const std::string& key) {
    auto it = byKey.find(key);
    if (it != byKey.end()) return streams[it->second];
    byKey.emplace(key, streams.size());
    Stream s;
    s.key = key;
    s.colour = streams.size();
    streams.push_back(std::move(s));
    return streams.back();
  }
};

// Which of a stream's views to show: the receiving side's, a row without
// the flag, the sending side's, in that order.
int viewRank(const json* o) {
  // Rank 0 for sender false (the receiving side), 1 when the flag is absent or not a boolean, 2
  // for sender true; lower ranks win in readIntervals and readEnd.
  auto sender = boolean(o, "sender");
  return !sender ? 1 : *sender ? 2 : 0;
}

// A row's throughput in bit/s.
Num throughput(const json* o) {
  // A reported rate wins; otherwise bytes over seconds, e.g. 1250000 bytes in 2 s gives 5000000
  // bit/s. Zero or missing seconds gives an empty value.
  if (auto b = number(o, "bits_per_second")) return b;
  auto n = number(o, "bytes"), s = number(o, "seconds");
  if (n && s && *s > 0) return *n * 8 / *s;
  return std::nullopt;
}

// A row's loss in per cent of its datagrams.
Num lossPercent(const json* o) {
  // A reported percentage wins; otherwise lost over packets, e.g. 3 of 600 gives 0.5.
  if (auto p = number(o, "lost_percent")) return p;
  auto lost = number(o, "lost_packets"), n = number(o, "packets");
  if (lost && n && *n > 0) return *lost * 100 / *n;
  return std::nullopt;
}

// any() leaves out the sample count, so a count without figures does not count as a measured
// delay.
struct Owd {
  Num min, mean, median, p99, max, samples;
  bool any() const { return min || mean || median || p99 || max; }
};

Owd owdOf(const json* o) {
  // A null o or a missing owd_ms object gives all fields empty.
  const json* d = object(o, "owd_ms");
  return {number(d, "min"), number(d, "mean"), number(d, "median"),
          number(d, "p99"), number(d, "max"),  number(d, "samples")};
}

// An interval's sum supplies default times: for interval 2 without "start", t0 is 2; without "end"
// but with 0.5 seconds, t1 is 2.5; with neither, t1 is 3.
void readIntervals(Model& m) {
  const json* intervals = list(m.root, "intervals");
  if (!intervals) return;
  // Per stream key, the rows of each view rank (receiver, unflagged, sender) kept apart until all
  // intervals are read.
  std::map<std::string, std::array<std::vector<Row>, 3>> views;
  for (size_t i = 0; i < intervals->size(); ++i) {
    const json* iv = &(*intervals)[i];
    if (!iv->is_object()) continue;
    ++m.intervals;
    const json* sum = object(iv, "sum");
    double t0 = number(sum, "start").value_or(double(i));
    double t1 = number(sum, "end").value_or(t0 + number(sum, "seconds").value_or(1));
    // The sum row's end is clamped to its start, as the stream rows' ends are below.
    if (sum) m.sums.push_back({t0, std::max(t0, t1), sum});
    const json* streams = list(iv, "streams");
    for (size_t k = 0; streams && k < streams->size(); ++k) {
      const json* s = &(*streams)[k];
      if (!s->is_object()) continue;
      std::string key = socketKey(member(s, "socket"));
      // Streams without a socket are keyed by position, so the k-th entry of every interval forms
      // one stream.
      if (key.empty()) key = "#" + std::to_string(k + 1);
      Row r;
      r.t0 = number(s, "start").value_or(t0);
      // A stream's times fall back to its interval's: the start to the sum's start, the length to
      // the sum's span.
      r.t1 = std::max(r.t0, number(s, "end").value_or(r.t0 + number(s, "seconds").value_or(t1 - t0)));
      r.o = s;
      // Created here, before rows are known, so colours follow the order in which streams first
      // appear rather than the sorted order of views.
      m.stream(key);
      views[key][size_t(viewRank(s))].push_back(r);
    }
  }
  // Each stream takes only its best non-empty view, so a socket's sender and receiver rows are
  // never mixed in one line.
  for (auto& [key, v] : views)
    for (auto& rows : v)
      if (!rows.empty()) {
        m.stream(key).rows = std::move(rows);
        break;
      }
}

// Picks each socket's end figures: the lowest rank offered wins and a tie keeps the first. Entries
// without a usable socket are dropped, unlike interval streams.
void readEnd(Model& m) {
  const json* streams = list(m.end, "streams");
  std::map<std::string, int> rank;
  auto offer = [&](const json* o, int r) {
    if (!o) return;
    std::string key = socketKey(member(o, "socket"));
    if (key.empty()) return;
    Stream& s = m.stream(key);
    auto it = rank.find(key);
    // For example, a sender entry offered first with rank 2 is replaced by the receiver's rank 0;
    // a second rank-0 offer is ignored.
    if (it != rank.end() && it->second <= r) return;
    rank[key] = r;
    s.fin = o;
  };
  for (size_t i = 0; streams && i < streams->size(); ++i) {
    const json* e = &(*streams)[i];
    // Three entry shapes are read: a "udp" object as the receiving view, a receiver/sender pair,
    // or the entry itself ranked by its own sender flag.
    if (const json* u = object(e, "udp")) {
      offer(u, 0);
    } else if (object(e, "receiver") || object(e, "sender")) {
      offer(object(e, "receiver"), 0);
      offer(object(e, "sender"), 2);
    } else if (e->is_object()) {
      offer(e, viewRank(e));
    }
  }
}

// The member names of owd_samples are the stream keys; a name seen nowhere else creates a new
// stream with the next colour.
void readSamples(Model& m) {
  const json* all = object(m.vend, "owd_samples");
  if (!all) return;
  for (auto& [key, pts] : all->items()) {
    if (!pts.is_array()) continue;
    Stream& s = m.stream(key);
    for (const json& p : pts) {
      // Each point must be an array of at least two numbers, seconds then delay in ms; other
      // points and non-finite values are skipped.
      if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) continue;
      double t = p[0].get<double>(), d = p[1].get<double>();
      if (std::isfinite(t) && std::isfinite(d)) s.samples.push_back({t, d});
    }
  }
}

Model readReport(const json& report) {
  Model m;
  m.root = &report;
  m.start = object(m.root, "start");
  m.end = object(m.root, "end");
  m.test = object(m.start, "test_start");
  m.vstart = object(m.start, "vexil");
  m.vend = object(m.end, "vexil");
  // Flows first, so their colours follow the plan's order.
  const json* flows = list(m.vstart, "flows");
  for (size_t i = 0; flows && i < flows->size(); ++i) {
    const json* f = &(*flows)[i];
    if (!f->is_object()) continue;
    std::string key = socketKey(member(f, "socket"));
    // A flow without a socket gets a "flow N" key that no interval or end entry can match, so it
    // never gets rows or end figures.
    if (key.empty()) key = "flow " + std::to_string(i + 1);
    m.stream(key).flow = f;
  }
  // The order fixes creation order and thus colours: plan flows, interval streams, end entries,
  // samples, failures.
  readIntervals(m);
  readEnd(m);
  readSamples(m);
  const json* failed = list(m.vend, "failed");
  for (size_t i = 0; failed && i < failed->size(); ++i) {
    const json* f = &(*failed)[i];
    if (!f->is_object()) continue;
    std::string key = socketKey(member(f, "socket"));
    // Failures without a socket are gathered under one "?" stream so they still count and are
    // listed.
    if (key.empty()) key = "?";
    m.stream(key).errors.push_back(text(f, "error").value_or("(no error text)"));
  }
  for (Stream& s : m.streams) {
    auto name = text(s.flow, "name");
    // The flow's non-empty name wins; "flow N" keys stand as they are; others become e.g. "stream
    // 5", "stream #2" or "stream ?".
    s.label = name && !name->empty() ? *name : s.key.rfind("flow ", 0) == 0 ? s.key : "stream " + s.key;
  }
  return m;
}

// ---- Page text.

std::string upper(std::string s) {
  // Only ASCII letters change, so UTF-8 bytes pass through unaltered.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The flow's own protocol wins over the test's; the result is empty when neither is there.
std::string protocolOf(const Model& m, const Stream* s) {
  if (s)
    if (auto p = text(s->flow, "protocol")) return upper(*p);
  return upper(text(m.test, "protocol").value_or(""));
}

// A plan's flows differ in their ends or protocol; the parallel streams of
// one test do not.
std::string kindOf(const Model& m) {
  // Only streams with a plan entry are counted here; interval-only streams play no part in the
  // title.
  std::vector<const Stream*> flows;
  std::set<std::string> protocols, routes;
  for (const Stream& s : m.streams)
    if (s.flow) {
      flows.push_back(&s);
      std::string p = upper(text(s.flow, "protocol").value_or(""));
      protocols.insert(p);
      // The newline-joined text makes one route per distinct protocol, sender and receiver triple.
      routes.insert(p + "\n" + text(s.flow, "sender").value_or("") + "\n" + text(s.flow, "receiver").value_or(""));
    }
  // More than one route means a multi-flow plan, e.g. "Test plan: 3 flows (TCP, UDP)", the
  // protocols in sorted set order and listed only when more than one non-empty protocol remains.
  if (routes.size() > 1) {
    std::string k = fmt("Test plan: %zu flows", flows.size());
    protocols.erase("");
    if (protocols.size() > 1) {
      std::string all;
      for (const std::string& p : protocols) all += (all.empty() ? "" : ", ") + p;
      k += " (" + all + ")";
    }
    return k;
  }
  std::string p = protocolOf(m, flows.empty() ? nullptr : flows.front());
  std::string k = p.empty() ? "Traffic test" : p + " test";
  Num n = number(m.test, "num_streams");
  // Without num_streams the plan's flow count stands in, e.g. no protocol-differing flows, test
  // protocol "udp" and num_streams 4 give "UDP test, 4 parallel streams".
  if (!n && flows.size() > 1) n = double(flows.size());
  if (n && *n > 1) k += fmt(", %.0f parallel streams", *n);
  // "reverse" is accepted either as a boolean or as a non-zero number.
  if (boolean(m.test, "reverse").value_or(false) || number(m.test, "reverse").value_or(0) != 0) k += ", reverse";
  return k;
}

// No host gives empty text even when a port is present; a port is printed as a whole number after
// a colon.
std::string endpoint(const json* c, const char* host, const char* port) {
  auto h = text(c, host);
  auto p = number(c, port);
  if (!h) return "";
  return p ? *h + ":" + count(*p) : *h;
}

// Sender and receiver of a stream: the plan's, or the connection's as the
// run's start recorded it.
std::pair<std::string, std::string> endsOf(const Model& m, const Stream& s) {
  // The plan's ends win when either is named. Otherwise the first connected entry with the same
  // socket key is used, local as sender unless the test is reversed.
  auto from = text(s.flow, "sender"), to = text(s.flow, "receiver");
  if (from || to) return {from.value_or(""), to.value_or("")};
  const json* connected = list(m.start, "connected");
  for (size_t i = 0; connected && i < connected->size(); ++i) {
    const json* c = &(*connected)[i];
    if (socketKey(member(c, "socket")) != s.key) continue;
    std::string local = endpoint(c, "local_host", "local_port"), remote = endpoint(c, "remote_host", "remote_port");
    bool reverse = boolean(m.test, "reverse").value_or(false) || number(m.test, "reverse").value_or(0) != 0;
    return reverse ? std::pair{remote, local} : std::pair{local, remote};
  }
  return {"", ""};
}

// Distinct non-empty names in order of first appearance; connection ends are used only when
// neither the flows nor clock_sync name any agent.
std::vector<std::string> agentsOf(const Model& m) {
  std::vector<std::string> agents;
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(agents.begin(), agents.end(), a) == agents.end()) agents.push_back(a);
  };
  for (const Stream& s : m.streams) {
    add(text(s.flow, "sender").value_or(""));
    add(text(s.flow, "receiver").value_or(""));
  }
  const json* sync = list(m.vstart, "clock_sync");
  for (size_t i = 0; sync && i < sync->size(); ++i) add(text(&(*sync)[i], "agent").value_or(""));
  if (agents.empty())
    for (const Stream& s : m.streams) {
      auto [from, to] = endsOf(m, s);
      add(from);
      add(to);
    }
  return agents;
}

// Items are escaped, the separator is not, so callers may pass markup as the separator.
std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string o;
  for (const std::string& s : v) o += (o.empty() ? "" : sep) + esc(s);
  return o;
}

// Median and p99 lead and the rest follow in parentheses, e.g. "median 1.20 ms, p99 3.40 ms (min
// 0.800 ms)"; without median and p99 the rest stand bare. The text holds no markup, so callers
// escape it.
std::string owdText(const Owd& d) {
  std::vector<std::string> parts;
  if (d.median) parts.push_back("median " + ms(*d.median));
  if (d.p99) parts.push_back("p99 " + ms(*d.p99));
  std::vector<std::string> more;
  if (d.min) more.push_back("min " + ms(*d.min));
  if (d.mean) more.push_back("mean " + ms(*d.mean));
  if (d.max) more.push_back("max " + ms(*d.max));
  if (d.samples) more.push_back(count(*d.samples) + " samples");
  std::string o;
  for (auto& p : parts) o += (o.empty() ? "" : ", ") + p;
  std::string x;
  for (auto& p : more) x += (x.empty() ? "" : ", ") + p;
  if (!x.empty()) o += o.empty() ? x : " (" + x + ")";
  return o;
}

// With counts, e.g. "3 of 600 (0.500 %)"; with only a percentage, that alone; otherwise empty,
// which callers show as a dash or omit.
std::string lossText(const json* o) {
  auto lost = number(o, "lost_packets"), n = number(o, "packets");
  Num p = lossPercent(o);
  if (lost && n) return count(*lost) + " of " + count(*n) + (p ? " (" + pct(*p) + ")" : "");
  if (p) return pct(*p);
  return "";
}

// The largest clock-sync error of the agents: how far the delay figures
// may be off.
Num clockError(const Model& m) {
  // The largest absolute error_us of all agents; empty when none reports one, which hides the
  // accuracy fact and caption note.
  const json* sync = list(m.vstart, "clock_sync");
  Num worst;
  for (size_t i = 0; sync && i < sync->size(); ++i)
    if (auto e = number(&(*sync)[i], "error_us")) worst = std::max(worst.value_or(0), std::fabs(*e));
  return worst;
}

// True as soon as any stream's samples, end figures or rows, or any sum, carry a delay figure.
bool delayMeasured(const Model& m) {
  auto inRows = [](const std::vector<Row>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return owdOf(r.o).any(); });
  };
  for (const Stream& s : m.streams)
    if (!s.samples.empty() || owdOf(s.fin).any() || inRows(s.rows)) return true;
  return inRows(m.sums) || owdOf(object(m.end, "sum")).any() || owdOf(object(m.end, "sum_received")).any();
}

// html is written as given, so it must already be escaped; empty html leaves the fact out, and
// wide makes it span two grid columns.
void fact(std::string& o, const char* name, const std::string& html, bool wide = false) {
  if (!html.empty())
    o += (wide ? "<div class=\"wide\"><dt>" : "<div><dt>") + std::string(name) + "</dt><dd>" + html + "</dd></div>\n";
}

// Each figure falls back across the end sums in a fixed order; a figure found in none of them is
// left out of the list.
void summary(std::string& o, const Model& m) {
  const json* sum = object(m.end, "sum");
  const json* sent = object(m.end, "sum_sent");
  const json* recv = object(m.end, "sum_received");
  o += "<section aria-labelledby=\"h-sum\"><h2 id=\"h-sum\">Summary</h2>\n<dl class=\"facts\">\n";
  Num took = number(recv, "seconds");
  if (!took) took = number(sum, "seconds");
  if (!took) took = number(sent, "seconds");
  Num asked = number(m.test, "duration");
  std::string d = took ? secs(*took) : asked ? secs(*asked) : "";
  // The asked duration is added only when its text differs, so 10.02 s taken against 10 s asked
  // shows just "10.0 s".
  if (took && asked && *asked > 0 && secs(*took) != secs(*asked)) d += " (asked " + secs(*asked) + ")";
  fact(o, "Duration", d);
  Num sb = number(sent, "bytes");
  // Sent bytes come from sum_sent, else sum; received bytes only from sum_received.
  if (!sb) sb = number(sum, "bytes");
  fact(o, "Sent", sb ? bytes(*sb) : "");
  Num rb = number(recv, "bytes");
  fact(o, "Received", rb ? bytes(*rb) : "");
  Num tp = throughput(recv);
  if (!tp) tp = throughput(sum);
  if (!tp) tp = throughput(sent);
  fact(o, "Throughput", tp ? bits(*tp) : "");
  std::string loss = lossText(sum);
  if (loss.empty()) loss = lossText(recv);
  fact(o, "Datagrams lost", loss);
  Num jitter = number(sum, "jitter_ms");
  if (!jitter) jitter = number(recv, "jitter_ms");
  fact(o, "Jitter", jitter ? ms(*jitter) : "");
  Owd owd = owdOf(sum);
  if (!owd.any()) owd = owdOf(recv);
  // owdText returns plain text and is escaped here, unlike the micros output used below, which
  // already carries an entity.
  fact(o, "One-way delay", esc(owdText(owd)), true);
  Num e = clockError(m);
  if (e && delayMeasured(m)) fact(o, "Delay accuracy (clock sync)", "&plusmn; " + micros(*e));
  o += "</dl>\n";
  size_t failed = 0;
  // Counts streams with at least one error, not the errors themselves.
  for (const Stream& s : m.streams) failed += s.errors.empty() ? 0 : 1;
  if (failed)
    o += fmt("<p class=\"alert\" role=\"alert\"><strong class=\"bad\">%zu %s failed.</strong> See below.</p>\n", failed,
             failed == 1 ? "flow" : "flows");
  o += "</section>\n";
}

// One row per stream in creation order; a missing figure shows as a dash.
void flowTable(std::string& o, const Model& m) {
  if (m.streams.empty()) return;
  o += "<section aria-labelledby=\"h-flows\"><h2 id=\"h-flows\">Flows</h2>\n<div class=\"scroll\"><table>\n"
       "<thead><tr><th scope=\"col\">Flow</th><th scope=\"col\">Protocol</th><th scope=\"col\">Sender &rarr; "
       "receiver</th><th scope=\"col\" class=\"n\">Time</th><th scope=\"col\" class=\"n\">Rate asked</th>"
       "<th scope=\"col\" class=\"n\">Throughput</th><th scope=\"col\" class=\"n\">Lost</th>"
       "<th scope=\"col\" class=\"n\">Delay p50 / p99</th></tr></thead>\n<tbody>\n";
  const char* dash = "&ndash;";
  for (const Stream& s : m.streams) {
    auto [from, to] = endsOf(m, s);
    std::string when = dash;
    Num off = number(s.flow, "start_offset"), dur = number(s.flow, "duration");
    // An offset of 2 and a duration of 5 give "2.00–7.00 s"; a missing duration gives "? s" as the
    // end.
    if (off || dur) when = decimal(off.value_or(0)) + "&ndash;" + (dur ? secs(off.value_or(0) + *dur) : "? s");
    std::string rate = dash;
    // A rate of zero or below is shown as "unpaced".
    if (Num r = number(s.flow, "rate")) rate = *r > 0 ? bits(*r) : "unpaced";
    Num tp = throughput(s.fin);
    std::string loss = lossText(s.fin);
    Owd d = owdOf(s.fin);
    std::string delay = dash;
    if (d.median || d.p99)
      delay = (d.median ? decimal(*d.median) : "?") + " / " + (d.p99 ? decimal(*d.p99) : "?") + " ms";
    // A failure tag wins over "no result", which marks a stream without end figures.
    std::string status = !s.errors.empty() ? " <span class=\"tag bad\">failed</span>"
                         : s.fin           ? ""
                                           : " <span class=\"tag\">no result</span>";
    std::string proto = protocolOf(m, &s);
    // The swatch class index uses the same modulo as the c0.. rules written in renderHtmlReport.
    o += fmt("<tr><th scope=\"row\"><span class=\"sw c%zu\"></span>", s.colour % kColours.size()) + esc(s.label) +
         status + "</th><td>" + (proto.empty() ? dash : esc(proto)) + "</td><td>" +
         (from.empty() && to.empty() ? dash : esc(from) + " &rarr; " + esc(to)) + "</td><td class=\"n\">" + when +
         "</td><td class=\"n\">" + rate + "</td><td class=\"n\">" + (tp ? bits(*tp) : dash) + "</td><td class=\"n\">" +
         (loss.empty() ? dash : loss) + "</td><td class=\"n\">" + delay + "</td></tr>\n";
  }
  o += "</tbody></table></div>\n";
  bool anyFailed = false;
  for (const Stream& s : m.streams) anyFailed = anyFailed || !s.errors.empty();
  // Each error of each stream gets its own row, in stream order.
  if (anyFailed) {
    o += "<h3 id=\"h-failed\">Failed flows</h3>\n<div class=\"scroll\"><table aria-labelledby=\"h-failed\">\n"
         "<thead><tr><th scope=\"col\">Flow</th><th scope=\"col\">Error</th></tr></thead>\n<tbody>\n";
    for (const Stream& s : m.streams)
      for (const std::string& e : s.errors)
        o += "<tr><th scope=\"row\">" + esc(s.label) + "</th><td class=\"wrap bad\">" + esc(e) + "</td></tr>\n";
    o += "</tbody></table></div>\n";
  }
  o += "</section>\n";
}

void clockTable(std::string& o, const Model& m) {
  const json* sync = list(m.vstart, "clock_sync");
  // A missing or empty clock_sync list leaves out the whole section.
  if (!sync || sync->empty()) return;
  o += "<section aria-labelledby=\"h-sync\"><h2 id=\"h-sync\">Clock synchronisation</h2>\n"
       "<p class=\"note\">Each agent stamps its times on the controller&rsquo;s clock; the error is how far its "
       "idea of that clock was off, and bounds the accuracy of the one-way delay figures.</p>\n"
       "<div class=\"scroll\"><table>\n<thead><tr><th scope=\"col\">Agent</th><th scope=\"col\" class=\"n\">Error</th>"
       "<th scope=\"col\" class=\"n\">Round trip</th></tr></thead>\n<tbody>\n";
  // Entries that are not objects still get a row, with "?" and dashes, since the readers return
  // empty values for them.
  for (const json& a : *sync) {
    Num e = number(&a, "error_us"), rt = number(&a, "round_trip_us");
    // micros output contains an HTML entity, so it is added without esc.
    o += "<tr><th scope=\"row\">" + esc(text(&a, "agent").value_or("?")) + "</th><td class=\"n\">" +
         (e ? micros(*e) : "&ndash;") + "</td><td class=\"n\">" + (rt ? micros(*rt) : "&ndash;") + "</td></tr>\n";
  }
  o += "</tbody></table></div>\n</section>\n";
}

// ---- Plots: inline SVG drawn in a fixed coordinate box that scales with
// the page's width.

struct Axis {
  // The default 0 to 1 in steps of 0.2 is what niceAxis returns when it cannot make limits.
  double lo = 0, hi = 1, step = 0.2;
};

// Round limits and a 1-2-5 step giving about `target` intervals.
Axis niceAxis(double lo, double hi, int target) {
  // Non-finite limits become 0 to 1; a span of almost nothing is padded by a tenth of the
  // magnitude, or to 0 to 1 when both limits are zero, and a zero lower limit stays at zero.
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
  if (hi < lo) std::swap(lo, hi);
  if (hi - lo <= std::max(std::fabs(hi), std::fabs(lo)) * 1e-9) {
    double pad = lo == 0 && hi == 0 ? 1 : std::max(std::fabs(hi), std::fabs(lo)) * 0.1;
    lo = lo == 0 ? 0 : lo - pad;
    hi += pad;
  }
  // For 0 to 37 with target 6: raw 6.17, mag 1, f 6.17 picks 5, so the axis runs 0 to 40 in eight
  // steps.
  double raw = (hi - lo) / target;
  if (!std::isfinite(raw) || raw <= 0) return {};
  double mag = std::pow(10, std::floor(std::log10(raw)));
  double f = raw / mag;
  double step = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * mag;
  Axis a{std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
  // More than four times the target intervals, or limits lost to rounding, fall back to the
  // default axis.
  if (!std::isfinite(a.lo) || !std::isfinite(a.hi) || a.hi <= a.lo || (a.hi - a.lo) / step > 4 * target) return {};
  return a;
}

std::string tickText(double v, double step) {
  // Values within a millionth of a step of zero are snapped to zero, so a tick never reads as a
  // negative zero.
  if (std::fabs(v) < step * 1e-6) v = 0;
  // Decimals follow the step: 5 gives none, 0.2 one, 0.05 two. The 1e-9 nudge keeps a step that is
  // a power of ten from losing to rounding in log10 and getting one decimal too many.
  int decimals = std::clamp(int(-std::floor(std::log10(step) + 1e-9)), 0, 9);
  if (std::fabs(v) >= 1e9) return fmt("%.3g", v);
  return fmt("%.*f", decimals, v);
}

// Maps data values into a fixed viewBox with margins L, R, T and B; y grows downwards in SVG, so
// py subtracts from the bottom margin.
class Plot {
 public:
  static constexpr double W = 480, H = 290, L = 58, R = 14, T = 12, B = 44;

  Plot(const char* id, std::string title, std::string desc, Axis x, Axis y)
      : id_(id), title_(std::move(title)), desc_(std::move(desc)), x_(x), y_(y) {}

  // For an x axis of 0 to 40, px(20) is 58 plus half of 408, i.e. 262.
  double px(double v) const { return clampPx(L + (v - x_.lo) / (x_.hi - x_.lo) * (W - L - R)); }
  double py(double v) const { return clampPx(H - B - (v - y_.lo) / (y_.hi - y_.lo) * (H - T - B)); }
  std::string pt(double x, double y) const { return fmt("%.1f,%.1f", px(x), py(y)); }

  // Marks drawn on top of the axes.
  std::string body;

  // Draws grid lines, tick labels, the caller's body, then the axis lines and labels. The title
  // and desc ids come from id_, so each plot's id must be unique on the page; both axis labels are
  // written unescaped.
  std::string svg(const char* xLabel, const std::string& yLabel) const {
    std::string o = fmt("<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-labelledby=\"%s-t %s-d\">\n", W, H, id_, id_);
    o += fmt("<title id=\"%s-t\">", id_) + esc(title_) + "</title>\n";
    o += fmt("<desc id=\"%s-d\">", id_) + esc(desc_) + "</desc>\n<g class=\"gr\">";
    for (double v : ticks(y_))
      o += fmt("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>", L, W - R, py(v), py(v));
    o += "</g>\n<g class=\"tk\" text-anchor=\"end\">";
    for (double v : ticks(y_))
      o += fmt("<text x=\"%.0f\" y=\"%.1f\">", L - 6, py(v) + 4) + tickText(v, y_.step) + "</text>";
    o += "</g>\n<g class=\"tk\" text-anchor=\"middle\">";
    for (double v : ticks(x_))
      o += fmt("<line class=\"ax\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/><text x=\"%.1f\" y=\"%.0f\">",
               px(v), px(v), H - B, H - B + 4, px(v), H - B + 17) +
           tickText(v, x_.step) + "</text>";
    o += "</g>\n" + body;
    o += fmt("<path class=\"ax\" d=\"M%.0f %.0fV%.0fH%.0f\"/>\n", L, T, H - B, W - R);
    o += fmt("<text class=\"lb\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">", (L + W - R) / 2, H - 8) +
         std::string(xLabel) + "</text>\n";
    o += fmt("<text class=\"lb\" transform=\"rotate(-90)\" x=\"%.0f\" y=\"14\" text-anchor=\"middle\">",
             -(T + H - B) / 2) +
         yLabel + "</text>\n</svg>\n";
    return o;
  }

 private:
  // Keeps every coordinate finite and within 10000 pixels of the box, so an outlying value cannot
  // produce an unusable path.
  static double clampPx(double v) { return std::isfinite(v) ? std::clamp(v, -1e4, 1e4) : 0; }
  // At most 41 ticks; the small tolerance keeps the upper limit as a tick despite rounding in lo
  // plus k steps.
  static std::vector<double> ticks(const Axis& a) {
    std::vector<double> t;
    for (int k = 0; k <= 40; ++k) {
      double v = a.lo + k * a.step;
      if (v > a.hi + a.step * 1e-6) break;
      t.push_back(v);
    }
    return t;
  }
  // Held as a pointer, not copied; the callers pass string literals.
  const char* id_;
  std::string title_, desc_;
  Axis x_, y_;
};

struct LegendItem {
  std::string label;
  std::string cls;  // swatch classes
};

// svg and caption are written as given and may contain markup; only the legend labels are escaped.
void figure(std::string& o, const std::string& svg, const std::string& caption, const std::vector<LegendItem>& legend) {
  o += "<figure>\n" + svg;
  if (!legend.empty()) {
    o += "<ul class=\"legend\">";
    for (const LegendItem& l : legend) o += "<li><span class=\"" + l.cls + "\"></span>" + esc(l.label) + "</li>";
    o += "</ul>\n";
  }
  o += "<figcaption>" + caption + "</figcaption>\n</figure>\n";
}

// Gives e.g. "sw c3", or "sw dot c3" with the shape " dot".
std::string swatch(const Stream& s, const char* shape = "") {
  return fmt("sw%s c%zu", shape, s.colour % kColours.size());
}

// Time span of the interval rows, from 0 (or an earlier start).
Axis timeAxis(const Model& m, const std::vector<const Stream*>& with, bool sums) {
  // lo starts at 0, so the axis begins at zero unless some row starts earlier.
  double lo = 0, hi = 0;
  for (const Stream* s : with)
    for (const Row& r : s->rows) lo = std::min(lo, r.t0), hi = std::max(hi, r.t1);
  if (sums)
    for (const Row& r : m.sums) lo = std::min(lo, r.t0), hi = std::max(hi, r.t1);
  return niceAxis(lo, hi, 6);
}

// A line through the rows' midpoints; a gap of more than half an interval
// starts a new piece.
template <class F>
std::string linePath(const Plot& p, const std::vector<Row>& rows, F value) {
  // Rows without a value also break the line. For rows 0–1 and 3–4, the gap of 2 exceeds half of
  // 1, so the second row starts a new piece.
  std::string d;
  const Row* prev = nullptr;
  for (const Row& r : rows) {
    Num v = value(r.o);
    if (!v) {
      prev = nullptr;
      continue;
    }
    bool gap = !prev || r.t0 - prev->t1 > (prev->t1 - prev->t0) / 2;
    d += (gap ? "M" : "L") + p.pt(r.mid(), *v);
    prev = &r;
  }
  return d;
}

// A path element, or nothing when there is no point to draw.
std::string path(const std::string& d, const std::string& attrs) {
  // An empty d gives no element at all, so a series without values leaves no empty path.
  return d.empty() ? "" : "<path d=\"" + d + "\" " + attrs + "/>";
}

// Markers are drawn only for 40 rows or fewer, so dense series show the line alone.
template <class F>
std::string markers(const Plot& p, const std::vector<Row>& rows, F value, const char* colour) {
  std::string o;
  if (rows.size() > 40) return o;
  for (const Row& r : rows)
    if (Num v = value(r.o))
      o += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>", p.px(r.mid()), p.py(*v), colour);
  return o;
}

// Plots each stream with throughput rows, plus a dashed sum line when more than one stream or none
// has its own rows.
void throughputPlot(std::string& o, const Model& m) {
  std::vector<const Stream*> with;
  double top = 0, low = INFINITY;
  for (const Stream& s : m.streams) {
    bool any = false;
    for (const Row& r : s.rows)
      if (Num v = throughput(r.o)) any = true, top = std::max(top, *v), low = std::min(low, *v);
    if (any) with.push_back(&s);
  }
  bool total = with.size() > 1;
  bool anySum = false;
  if (total || with.empty())
    for (const Row& r : m.sums)
      if (Num v = throughput(r.o)) anySum = true, top = std::max(top, *v), low = std::min(low, *v);
  if (with.empty() && !anySum) return;
  // One unit from the largest value: a top of 9.4e8 picks Mbit/s, and the y axis 0 to 940 becomes
  // 0 to 1000 in steps of 200.
  Unit u = bitUnit(top);
  std::string desc = fmt("%zu intervals", m.intervals) +
                     (with.empty() ? std::string(", all streams together") : fmt(", %zu streams", with.size())) +
                     "; throughput between " + bits(low) + " and " + bits(top) + ".";
  Plot p("tput", "Throughput per interval", desc, timeAxis(m, with, anySum), niceAxis(0, top / u.div, 5));
  std::vector<LegendItem> legend;
  auto scaled = [&](const json* r) -> Num {
    Num v = throughput(r);
    return v ? Num(*v / u.div) : std::nullopt;
  };
  for (const Stream* s : with) {
    p.body += path(linePath(p, s->rows, scaled),
                   fmt("fill=\"none\" stroke=\"%s\" stroke-width=\"2\" stroke-linejoin=\"round\"", s->swatch())) +
              markers(p, s->rows, scaled, s->swatch()) + "\n";
    legend.push_back({s->label, swatch(*s)});
  }
  if (anySum) {
    p.body += path(linePath(p, m.sums, scaled),
                   "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\" stroke-dasharray=\"5 4\"") +
              "\n";
    // With no stream lines the sum stands for "all streams"; otherwise it is the total.
    legend.push_back({with.empty() ? "all streams" : "total", "sw tot"});
  }
  figure(o, p.svg("time (s)", fmt("throughput (%s)", u.name)), "Throughput of each stream per interval, as received.",
         legend);
}

// Bars per interval row; the sums are shown only when no stream has loss figures.
void lossPlot(std::string& o, const Model& m) {
  struct Bars {
    const std::vector<Row>* rows;
    std::string colour, label, cls;
  };
  std::vector<Bars> bars;
  double top = 0;
  Num lost;
  auto scan = [&](const std::vector<Row>& rows) {
    bool any = false;
    for (const Row& r : rows)
      if (Num v = lossPercent(r.o)) {
        any = true, top = std::max(top, *v);
        // lost adds lost_packets only over rows that also yield a loss share.
        if (Num n = number(r.o, "lost_packets")) lost = lost.value_or(0) + *n;
      }
    return any;
  };
  for (const Stream& s : m.streams)
    if (scan(s.rows)) bars.push_back({&s.rows, s.swatch(), s.label, swatch(s)});
  if (bars.empty() && scan(m.sums)) bars.push_back({&m.sums, "currentColor", "all streams", "sw tot"});
  if (bars.empty()) return;
  double t0 = 0, t1 = 0;
  for (const Bars& b : bars)
    for (const Row& r : *b.rows) t0 = std::min(t0, r.t0), t1 = std::max(t1, r.t1);
  Axis x = niceAxis(t0, t1, 6);
  std::string desc = top == 0 ? "No datagram was lost in any interval."
                              : "Largest loss in one interval " + pct(top) +
                                    (lost ? ", " + count(*lost) + " datagrams lost in all." : std::string("."));
  // The y axis spans at least 0 to 1 %, so small or zero losses still get a readable scale.
  Plot p("loss", "Datagrams lost per interval", desc, x, niceAxis(0, std::max(top, 1.0), 5));
  std::vector<LegendItem> legend;
  size_t n = bars.size();
  for (size_t k = 0; k < n; ++k) {
    std::string rects;
    for (const Row& r : *bars[k].rows) {
      Num v = lossPercent(r.o);
      if (!v || *v <= 0) continue;
      double w = r.t1 - r.t0;
      // Series share the middle 80 % of each interval side by side; with two series on a row 0–1,
      // the first fills 0.1–0.5 and the second 0.5–0.9.
      double x0 = p.px(r.t0 + w * (0.1 + 0.8 * double(k) / double(n))),
             x1 = p.px(r.t0 + w * (0.1 + 0.8 * double(k + 1) / double(n)));
      double y0 = p.py(0), y1 = p.py(*v);
      // Width and height are at least one pixel, so tiny losses stay visible.
      rects += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x0, y1, std::max(x1 - x0, 1.0),
                   std::max(y0 - y1, 1.0));
    }
    p.body += "<g fill=\"" + bars[k].colour + "\">" + rects + "</g>\n";
    legend.push_back({bars[k].label, bars[k].cls});
  }
  figure(o, p.svg("time (s)", "lost datagrams (%)"), "Share of each stream&rsquo;s datagrams lost in each interval.",
         legend);
}

std::vector<double> sortedDelays(const Stream& s) {
  std::vector<double> v;
  v.reserve(s.samples.size());
  for (auto& x : s.samples) v.push_back(x[1]);
  std::sort(v.begin(), v.end());
  return v;
}

// Nearest rank with rounding; v must not be empty. For five values q 0.5 gives index 2; for 101
// values q 0.99 gives index 99.
double quantile(const std::vector<double>& v, double q) {
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// Two figures: delay over time (dots from samples, else bands from interval figures, else the
// sum's band) and a cumulative distribution (sorted samples, else end-figure quantiles). A note
// replaces both when no delay figure exists.
void delayPlots(std::string& o, const Model& m) {
  // Samples where the report has them, else each interval's min/median/max.
  std::vector<const Stream*> dots, bands;
  for (const Stream& s : m.streams) {
    if (!s.samples.empty()) {
      dots.push_back(&s);
      continue;
    }
    for (const Row& r : s.rows)
      if (owdOf(r.o).any()) {
        bands.push_back(&s);
        break;
      }
  }
  bool sumBand = false;
  if (dots.empty() && bands.empty())
    for (const Row& r : m.sums) sumBand = sumBand || owdOf(r.o).any();
  // The distribution: samples, else the end figures' quantiles.
  std::vector<const Stream*> summaries;
  for (const Stream& s : m.streams)
    if (s.samples.empty() && owdOf(s.fin).any()) summaries.push_back(&s);
  Owd endSum = owdOf(object(m.end, "sum"));
  // The overall end quantiles are drawn only when no stream has samples or its own end figures.
  bool sumSummary = dots.empty() && summaries.empty() && endSum.any();
  if (dots.empty() && bands.empty() && !sumBand && summaries.empty() && !sumSummary) {
    o += "<p class=\"note\">No one-way delay figures in this report (delay measurement off).</p>\n";
    return;
  }

  // Over time.
  if (!dots.empty() || !bands.empty() || sumBand) {
    // lo, hi, t0 and t1 start at zero, so both axes include zero.
    double lo = 0, hi = 0, t0 = 0, t1 = 0;
    size_t samples = 0;
    for (const Stream* s : dots)
      for (auto& x : s->samples)
        lo = std::min(lo, x[1]), hi = std::max(hi, x[1]), t0 = std::min(t0, x[0]), t1 = std::max(t1, x[0]), ++samples;
    auto span = [&](const std::vector<Row>& rows) {
      for (const Row& r : rows) {
        Owd d = owdOf(r.o);
        for (Num v : {d.min, d.median, d.max, d.p99, d.mean})
          if (v) lo = std::min(lo, *v), hi = std::max(hi, *v), t0 = std::min(t0, r.t0), t1 = std::max(t1, r.t1);
      }
    };
    for (const Stream* s : bands) span(s->rows);
    if (sumBand) span(m.sums);
    std::string desc = !dots.empty() ? fmt("%zu delay samples of %zu streams", samples, dots.size())
                                     : std::string("Minimum, median and maximum delay per interval");
    desc += "; delay between " + ms(lo) + " and " + ms(hi) + ".";
    Plot p("owd", "One-way delay over time", desc, niceAxis(t0, t1, 6), niceAxis(lo, hi, 5));
    std::vector<LegendItem> legend;
    for (const Stream* s : dots) {
      // Thinned evenly beyond 10000 points, so the page stays small.
      size_t stride = s->samples.size() / 10000 + 1;
      std::string d;
      for (size_t i = 0; i < s->samples.size(); i += stride) d += "M" + p.pt(s->samples[i][0], s->samples[i][1]) + "h0";
      p.body +=
          path(d, fmt("stroke=\"%s\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-opacity=\".7\"", s->swatch())) +
          "\n";
      legend.push_back({s->label, swatch(*s, " dot")});
    }
    auto band = [&](const std::vector<Row>& rows, const char* colour) {
      std::string up, mid;
      std::vector<std::string> down;  // the lower edge, drawn back
      for (const Row& r : rows) {
        Owd d = owdOf(r.o);
        // The band falls back to the median for a missing minimum and to p99 for a missing
        // maximum; rows lacking both ends leave the band but may still add to the median line.
        Num a = d.min ? d.min : d.median, b = d.max ? d.max : d.p99;
        if (a && b) up += (up.empty() ? "M" : "L") + p.pt(r.mid(), *b), down.push_back(p.pt(r.mid(), *a));
        if (d.median) mid += (mid.empty() ? "M" : "L") + p.pt(r.mid(), *d.median);
      }
      // The upper edge runs forward and the lower edge is appended backwards, so Z closes one
      // polygon between them.
      for (auto it = down.rbegin(); it != down.rend(); ++it) up += "L" + *it;
      p.body += path(up.empty() ? up : up + "Z",
                     fmt("fill=\"%s\" fill-opacity=\".2\" stroke=\"%s\" stroke-opacity=\".4\"", colour, colour)) +
                path(mid, fmt("fill=\"none\" stroke=\"%s\" stroke-width=\"2\"", colour)) +
                markers(
                    p, rows, [](const json* r) { return owdOf(r).median; }, colour) +
                "\n";
    };
    for (const Stream* s : bands) {
      band(s->rows, s->swatch());
      legend.push_back({s->label, swatch(*s)});
    }
    if (sumBand) {
      band(m.sums, "currentColor");
      legend.push_back({"all streams", "sw tot"});
    }
    std::string caption = !dots.empty() ? "Each dot is one datagram&rsquo;s one-way delay."
                                        : "Line: median delay per interval; band: minimum to maximum.";
    if (Num e = clockError(m)) caption += " Accurate to about &plusmn; " + micros(*e) + " (clock sync).";
    figure(o, p.svg("time (s)", "one-way delay (ms)"), caption, legend);
  }

  // Distribution, as a cumulative share of datagrams.
  double lo = INFINITY, hi = -INFINITY;
  // lo and hi start at infinity and minus infinity; if nothing widens them, the check below skips
  // the distribution figure.
  auto widen = [&](Num v) {
    if (v) lo = std::min(lo, *v), hi = std::max(hi, *v);
  };
  std::vector<std::pair<const Stream*, std::vector<double>>> sorted;
  for (const Stream* s : dots) {
    sorted.emplace_back(s, sortedDelays(*s));
    widen(sorted.back().second.front());
    widen(sorted.back().second.back());
  }
  auto summaryOf = [](const Owd& d) {
    std::vector<std::array<double, 2>> pts;
    if (d.min) pts.push_back({*d.min, 0});
    if (d.median) pts.push_back({*d.median, 50});
    if (d.p99) pts.push_back({*d.p99, 99});
    if (d.max) pts.push_back({*d.max, 100});
    return pts;
  };
  for (const Stream* s : summaries) {
    Owd d = owdOf(s->fin);
    for (Num v : {d.min, d.median, d.p99, d.max}) widen(v);
  }
  if (sumSummary)
    for (Num v : {endSum.min, endSum.median, endSum.p99, endSum.max}) widen(v);
  if (!(lo <= hi)) return;
  std::string desc;
  for (auto& [s, v] : sorted) {
    // The description stops growing after about 400 characters.
    if (desc.size() > 400) {
      desc += " …";
      break;
    }
    desc += (desc.empty() ? "" : "; ") + s->label + ": median " + ms(quantile(v, 0.5)) + ", 99th percentile " +
            ms(quantile(v, 0.99));
  }
  if (sorted.empty()) desc = "Delay quantiles from the end figures (minimum, median, 99th percentile, maximum).";
  Plot p("cdf", "One-way delay distribution", desc, niceAxis(lo, hi, 6), niceAxis(0, 100, 5));
  std::vector<LegendItem> legend;
  // A dotted guide at 99 % with a "p99" label, drawn under the curves.
  p.body +=
      fmt("<g class=\"gd\"><line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>", Plot::L, Plot::W - Plot::R,
          p.py(99), p.py(99)) +
      fmt("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">p99</text></g>\n", Plot::W - Plot::R - 2, p.py(99) + 12);
  for (auto& [s, v] : sorted) {
    size_t n = v.size(), points = std::min<size_t>(n, 400);
    std::string d = "M" + p.pt(v.front(), 0);
    for (size_t k = 0; k < points; ++k) {
      // At most 400 points, evenly spaced over the sorted values; with 1000 values, k 399 gives
      // index 999 and 100 %. The height is the share at or below that value.
      size_t i = points == 1 ? n - 1 : k * (n - 1) / (points - 1);
      d += "L" + p.pt(v[i], 100.0 * double(i + 1) / double(n));
    }
    p.body +=
        path(d, fmt("fill=\"none\" stroke=\"%s\" stroke-width=\"2\" stroke-linejoin=\"round\"", s->swatch())) + "\n";
    legend.push_back({s->label, swatch(*s)});
  }
  // A dashed line through min at 0 %, median at 50 %, p99 at 99 % and max at 100 %, with a dot at
  // each figure present.
  auto quantiles = [&](const Owd& d, const char* colour) {
    std::string line, dots;
    for (auto& q : summaryOf(d)) {
      line += (line.empty() ? "M" : "L") + p.pt(q[0], q[1]);
      dots += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>", p.px(q[0]), p.py(q[1]), colour);
    }
    p.body += path(line, fmt("fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"", colour)) +
              dots + "\n";
  };
  for (const Stream* s : summaries) {
    quantiles(owdOf(s->fin), s->swatch());
    legend.push_back({s->label + " (quantiles only)", swatch(*s)});
  }
  if (sumSummary) {
    quantiles(endSum, "currentColor");
    legend.push_back({"all streams (quantiles only)", "sw tot"});
  }
  figure(o, p.svg("one-way delay (ms)", "datagrams at or below (%)"),
         "Share of datagrams whose one-way delay is at most the value on the horizontal axis.", legend);
}

void plots(std::string& o, const Model& m) {
  o += "<section aria-labelledby=\"h-plots\"><h2 id=\"h-plots\">Plots</h2>\n";
  // The note does not stop the plots; each plot writer returns on its own when it has nothing to
  // draw.
  if (m.intervals == 0) o += "<p class=\"note\">No interval figures in this report.</p>\n";
  o += "<div class=\"plots\">\n";
  throughputPlot(o, m);
  lossPlot(o, m);
  delayPlots(o, m);
  o += "</div>\n</section>\n";
}

// Light and dark schemes, a narrow-screen layout and print rules; the per-colour c0.. classes are
// appended in renderHtmlReport from kColours.
constexpr const char* kStyle =
    R"(:root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--muted:#59636e;--line:#d1d9e0;--grid:#e4e8ec;--panel:#f6f8fa;--bad:#b3261e}
@media (prefers-color-scheme:dark){:root{--bg:#16181c;--fg:#e6e8eb;--muted:#9aa4ae;--line:#3a4048;--grid:#2b3037;--panel:#1f2328;--bad:#ff8a80}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0 auto;max-width:1120px;padding:16px;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
h1{font-size:1.5rem;margin:0 0 .25rem}
h2{font-size:1.15rem;margin:1.5rem 0 .5rem;break-after:avoid}
h3{font-size:1rem;margin:1rem 0 .4rem;break-after:avoid}
.sub,.note,figcaption{color:var(--muted)}
.facts{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,160px),1fr));gap:8px;margin:0}
.facts .wide{grid-column:span 2}
.facts div{background:var(--panel);border:1px solid var(--line);border-radius:6px;padding:6px 10px;min-width:0}
dt{font-size:.8rem;color:var(--muted)}
dd{margin:0;font-weight:600;overflow-wrap:anywhere}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;font-size:.9rem}
th,td{padding:4px 10px;border-bottom:1px solid var(--line);text-align:left;white-space:nowrap;vertical-align:top}
thead th{font-size:.8rem;color:var(--muted);font-weight:600}
tbody th{font-weight:600}
.n{text-align:right;font-variant-numeric:tabular-nums}
td.wrap{white-space:normal;overflow-wrap:anywhere;min-width:14em}
.bad{color:var(--bad);font-weight:600}
.tag{font-size:.75rem;border:1px solid;border-radius:4px;padding:0 4px;margin-left:4px;font-weight:600}
.alert{border:2px solid var(--bad);border-radius:6px;padding:6px 12px}
.plots{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,440px),1fr));gap:16px}
figure{margin:0;padding:8px;border:1px solid var(--line);border-radius:6px;break-inside:avoid;page-break-inside:avoid;min-width:0}
figure svg{display:block;width:100%;height:auto;color:var(--fg)}
figcaption{font-size:.85rem;margin-top:4px}
svg text{fill:currentColor;font-size:12px;font-family:inherit}
svg .lb{font-size:13px}
.ax{stroke:currentColor;stroke-width:1;fill:none}
.gr line{stroke:var(--grid);stroke-width:1}
.gd line{stroke:var(--muted);stroke-width:1;stroke-dasharray:2 3}
.gd text{fill:var(--muted);font-size:11px}
.legend{list-style:none;display:flex;flex-wrap:wrap;gap:2px 14px;padding:0;margin:6px 0 0;font-size:.85rem}
.legend li{overflow-wrap:anywhere;min-width:0}
.sw{display:inline-block;width:18px;height:0;border-top:3px solid;vertical-align:middle;margin-right:6px}
.sw.dot{width:0;border-style:solid;border-width:4px;border-radius:50%;margin:0 10px 0 5px}
.tot{border-top-style:dashed;border-color:currentColor}
@media (max-width:600px){body{padding:10px;font-size:14px}h1{font-size:1.25rem}th,td{padding:3px 6px}
svg text{font-size:15px}svg .lb{font-size:16px}.gd text{font-size:14px}}
@media print{:root{color-scheme:light;--bg:#fff;--fg:#000;--muted:#444;--line:#bbb;--grid:#ddd;--panel:#fff;--bad:#b3261e}
body{max-width:none;padding:0;font-size:10pt}.scroll{overflow:visible}th,td{white-space:normal}
figure,tr,.facts div,.alert{break-inside:avoid;page-break-inside:avoid}}
@page{margin:14mm}
)";

}  // namespace

// The page carries its style inline and its content security policy allows only inline styles, so
// it loads nothing else.
std::string renderHtmlReport(const nlohmann::json& report) {
  Model m = readReport(report);
  std::string kind = kindOf(m);
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"generator\" content=\"vxctl\">\n<title>" +
      esc(kind) + " &ndash; vxctl report</title>\n<style>\n" + kStyle;
  // One rule per colour, so c0 to c9 match the modulo used for swatches and table rows.
  for (size_t i = 0; i < kColours.size(); ++i) o += fmt(".c%zu{border-color:%s}\n", i, kColours[i]);
  o += "</style>\n</head>\n<body>\n<header>\n<h1>" + esc(kind) + "</h1>\n";
  std::vector<std::string> sub;
  // The subtitle joins the start time and the agents with middle dots and is left out when both
  // are empty.
  if (auto t = text(object(m.start, "timestamp"), "time")) sub.push_back(esc(*t));
  std::string agents = joined(agentsOf(m), ", ");
  if (!agents.empty()) sub.push_back(agents);
  if (!sub.empty()) {
    o += "<p class=\"sub\">";
    for (size_t i = 0; i < sub.size(); ++i) o += (i ? " &middot; " : "") + sub[i];
    o += "</p>\n";
  }
  o += "</header>\n<main>\n";
  // Sections are written in page order into one growing string.
  summary(o, m);
  flowTable(o, m);
  clockTable(o, m);
  plots(o, m);
  o += "</main>\n<footer class=\"note\"><p>Report by vxctl.</p></footer>\n</body>\n</html>\n";
  return o;
}

}  // namespace ctl
