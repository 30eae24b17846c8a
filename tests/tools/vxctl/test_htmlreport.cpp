// The HTML report rendered from report fixtures (UDP with delay, TCP as
// iperf3 writes it, parallel streams, a plan with a failed flow and hostile
// texts, odd and broken JSON): which plots and tables the page has, that
// every text from outside is escaped, that nothing is fetched, and that the
// markup is well formed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "htmlreport.h"

using json = nlohmann::json;
using ctl::renderHtmlReport;

namespace {

json fixture(const std::string& name) {
  std::ifstream in(std::string(HTML_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
}

size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Well-formedness as far as a browser could disagree with us: every
// element closed in order (void elements and SVG's self-closed ones
// excepted), no raw '<' or '>' in text, attribute values quoted, entities
// named or numeric, no script anywhere. Returns "" or the first fault.
// (Scanned by hand: std::regex recurses per character of a long path.)
std::string structureFault(const std::string& page) {
  static const std::set<std::string> kVoid = {"meta", "br", "img", "link", "input", "hr", "col", "wbr"};
  auto isName = [](char c, bool first) {
    return std::isalpha((unsigned char)c) || (!first && (std::isdigit((unsigned char)c) || c == '-' || c == ':'));
  };
  if (page.rfind("<!DOCTYPE html>\n", 0) != 0) return "no doctype";
  std::vector<std::string> open;
  size_t i = page.find('\n') + 1;
  while (i < page.size()) {
    size_t lt = page.find('<', i);
    std::string textPart = page.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    if (textPart.find('>') != std::string::npos) return "raw '>' in text near " + textPart.substr(0, 60);
    for (size_t a = textPart.find('&'); a != std::string::npos; a = textPart.find('&', a + 1)) {
      size_t b = a + 1;
      if (b < textPart.size() && textPart[b] == '#') ++b;
      size_t c = b;
      while (c < textPart.size() && std::isalnum((unsigned char)textPart[c])) ++c;
      if (c == b || c >= textPart.size() || textPart[c] != ';')
        return "bare '&' in text near " + textPart.substr(a, 40);
    }
    if (lt == std::string::npos) break;
    size_t k = lt + 1;
    bool closing = k < page.size() && page[k] == '/';
    if (closing) ++k;
    size_t n0 = k;
    while (k < page.size() && isName(page[k], k == n0)) ++k;
    std::string name = page.substr(n0, k - n0);
    if (name.empty()) return "malformed tag near " + page.substr(lt, 40);
    if (closing) {
      if (k >= page.size() || page[k] != '>') return "malformed end tag near " + page.substr(lt, 40);
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes " + (open.empty() ? "nothing" : open.back());
      open.pop_back();
      i = k + 1;
      continue;
    }
    bool selfClosed = false;
    for (;;) {
      size_t sp = k;
      while (k < page.size() && std::isspace((unsigned char)page[k])) ++k;
      if (k >= page.size()) return "unterminated tag <" + name;
      if (page[k] == '>') break;
      if (page.compare(k, 2, "/>") == 0) {
        selfClosed = true;
        ++k;
        break;
      }
      if (k == sp) return "attributes run together in <" + name;
      size_t a0 = k;
      while (k < page.size() && isName(page[k], k == a0)) ++k;
      if (k == a0 || page.compare(k, 2, "=\"") != 0)
        return "malformed attribute in <" + name + " near " + page.substr(a0, 40);
      size_t q = page.find('"', k + 2);
      if (q == std::string::npos) return "unterminated attribute in <" + name;
      std::string value = page.substr(k + 2, q - k - 2);
      if (value.find_first_of("<>") != std::string::npos) return "markup in an attribute of <" + name;
      k = q + 1;
    }
    i = k + 1;
    if (name == "script") return "script element";
    if (selfClosed || kVoid.count(name)) continue;
    open.push_back(name);
    if (name == "style") {  // raw text up to its end tag
      size_t end = page.find("</style>", i);
      if (end == std::string::npos) return "unterminated style";
      i = end;
    }
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  return "";
}

// Numbers that went wrong on the way to the page: "nan" or "inf" as words.
bool hasNonNumbers(const std::string& page) {
  std::string low = page;
  for (char& c : low) c = char(std::tolower((unsigned char)c));
  for (const char* w : {"nan", "inf"})
    for (size_t at = low.find(w); at != std::string::npos; at = low.find(w, at + 1)) {
      bool before = at > 0 && std::isalpha((unsigned char)low[at - 1]);
      bool after = at + 3 < low.size() && std::isalpha((unsigned char)low[at + 3]);
      if (!before && !after) return true;
    }
  return false;
}

// The plots: each an <svg role="img"> with a <title> right after it.
std::vector<std::string> plotTitles(const std::string& page) {
  std::vector<std::string> titles;
  for (size_t at = page.find("<svg "); at != std::string::npos; at = page.find("<svg ", at + 1)) {
    size_t gt = page.find('>', at);
    if (page.substr(at, gt - at).find(" role=\"img\"") == std::string::npos) continue;
    if (page.compare(gt + 1, 12, "\n<title id=\"") != 0) continue;
    size_t t0 = page.find('>', gt + 1) + 1;
    titles.push_back(page.substr(t0, page.find("</title>", t0) - t0));
  }
  return titles;
}

// Checks every page must pass.
void expectSound(const std::string& page) {
  EXPECT_EQ(structureFault(page), "");
  EXPECT_FALSE(hasNonNumbers(page));
  for (const char* outside : {"http://", "https://", "src=", "href=", "url(", "@import"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<svg "), plotTitles(page).size()) << "every plot has role=img and a title";
  EXPECT_EQ(occurrences(page, "<svg "), occurrences(page, "<desc id="));
}

// The text of the "Summary" fact NAME.
std::string fact(const std::string& page, const std::string& name) {
  size_t at = page.find("<dt>" + name + "</dt><dd>");
  if (at == std::string::npos) return "";
  at += name.size() + 13;
  return page.substr(at, page.find("</dd>", at) - at);
}

// The table row of the flow LABEL (escaped as on the page).
std::string flowRow(const std::string& page, const std::string& label) {
  std::string head = "</span>" + label;
  size_t at = page.find(head);
  while (at != std::string::npos && page.compare(at + head.size(), 5, "</th>") != 0 &&
         page.compare(at + head.size(), 6, " <span") != 0)
    at = page.find(head, at + 1);
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

const std::vector<std::string> kAllPlots = {"Throughput per interval", "Datagrams lost per interval",
                                            "One-way delay over time", "One-way delay distribution"};

}  // namespace

// The markup checker finds what it is there to find.
TEST(HtmlReport, StructureCheckerCatchesBrokenMarkup) {
  const std::string head = "<!DOCTYPE html>\n";
  EXPECT_EQ(structureFault(head + "<p class=\"a\">x &amp; y<svg><path d=\"M1 1\"/></svg></p><meta x=\"1\">"), "");
  for (const char* bad : {"<p>", "<p></div>", "</p>", "<p>a > b</p>", "<p>a & b</p>", "<p class=a></p>",
                          "<p class=\"a\"class=\"b\"></p>", "<script></script>", "<p title=\"<b>\"></p>", "<p"})
    EXPECT_NE(structureFault(head + bad), "") << bad;
  EXPECT_TRUE(hasNonNumbers("<rect x=\"nan\"/>"));
  EXPECT_TRUE(hasNonNumbers("<text>-inf</text>"));
  EXPECT_FALSE(hasNonNumbers("<p>info nano</p>"));
}

TEST(HtmlReport, UdpWithDelayShowsTotalsFlowsAndAllFourPlots) {
  json r = fixture("udp_delay_2streams.json");
  std::string page = renderHtmlReport(r);
  expectSound(page);
  EXPECT_EQ(plotTitles(page), kAllPlots);
  EXPECT_NE(page.find("<h1>UDP test, 2 parallel streams</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"sub\">Tue, 14 Jan 2025 10:31:07 GMT &middot; 10.0.0.1:51234, 10.0.0.2:51234</p>"),
            std::string::npos);
  EXPECT_EQ(fact(page, "Duration"), "10.0 s");
  EXPECT_EQ(fact(page, "Datagrams lost"), "329 of 71426 (0.461 %)");
  EXPECT_EQ(fact(page, "Throughput"), "79.6 Mbit/s");
  EXPECT_EQ(fact(page, "Delay accuracy (clock sync)"), "&plusmn; 9.80 &micro;s");
  EXPECT_EQ(fact(page, "One-way delay").rfind("median 0.", 0), 0u) << fact(page, "One-way delay");
  std::string row = flowRow(page, "stream 2");
  EXPECT_NE(row.find("<td>UDP</td><td>10.0.0.1:51234 &rarr; 10.0.0.2:51234</td>"), std::string::npos) << row;
  EXPECT_NE(row.find("<td class=\"n\">40.0 Mbit/s</td>"), std::string::npos) << row;  // rate asked
  EXPECT_EQ(row.find("tag"), std::string::npos) << row;
  // Every delay sample is a dot: 1500 per stream, each its own "h0" mark.
  EXPECT_EQ(occurrences(page, "h0"), 3000u);
  // One line per stream and the total, each with its legend entry.
  EXPECT_EQ(occurrences(page, "stroke=\"#0072b2\" stroke-width=\"2\""), 2u);  // throughput, distribution
  EXPECT_EQ(occurrences(page, "stroke-dasharray=\"5 4\""), 1u);
  EXPECT_NE(page.find("<li><span class=\"sw tot\"></span>total</li>"), std::string::npos);
  EXPECT_NE(page.find("throughput (Mbit/s)"), std::string::npos);
  // Loss bars only where datagrams were lost: 2 streams in 2 burst seconds, one in second 8.
  EXPECT_EQ(occurrences(page, "<rect "), 5u);
}

TEST(HtmlReport, TcpAsIperfWritesItShowsTheReceivedThroughputOnly) {
  std::string page = renderHtmlReport(fixture("tcp.json"));
  expectSound(page);
  EXPECT_EQ(plotTitles(page), std::vector<std::string>{"Throughput per interval"});
  EXPECT_NE(page.find("<h1>TCP test</h1>"), std::string::npos);
  EXPECT_NE(page.find("No one-way delay figures in this report"), std::string::npos);
  EXPECT_EQ(fact(page, "Datagrams lost"), "");
  EXPECT_EQ(fact(page, "Sent"), "590 MB");
  EXPECT_EQ(fact(page, "Received"), "590 MB");
  EXPECT_NE(page.find("GMT &middot; 192.168.7.10:53322, 192.168.7.20:5201</p>"), std::string::npos);
  std::string row = flowRow(page, "stream 4");
  EXPECT_NE(row.find("192.168.7.10:53322 &rarr; 192.168.7.20:5201"), std::string::npos) << row;
  EXPECT_NE(row.find("<td class=\"n\">944 Mbit/s</td>"), std::string::npos) << row;
  // The stream's rows come in both views; only the received one is drawn,
  // and one stream needs no total.
  EXPECT_EQ(occurrences(page, "<path d=\"M"), 1u);
  EXPECT_EQ(occurrences(page, "<circle "), 5u);
}

TEST(HtmlReport, ParallelStreamsGetOneColourEachAndATotal) {
  std::string page = renderHtmlReport(fixture("tcp_parallel.json"));
  expectSound(page);
  EXPECT_EQ(plotTitles(page), std::vector<std::string>{"Throughput per interval"});
  EXPECT_NE(page.find("<h1>TCP test, 4 parallel streams</h1>"), std::string::npos);
  for (const char* c : {"#0072b2", "#d55e00", "#009e73", "#cc79a7"})
    EXPECT_EQ(occurrences(page, std::string("stroke=\"") + c + "\""), 1u) << c;
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(
        page.find("<li><span class=\"sw c" + std::to_string(k) + "\"></span>tcp " + std::to_string(k + 1) + "</li>"),
        std::string::npos);
  EXPECT_NE(page.find("<li><span class=\"sw tot\"></span>total</li>"), std::string::npos);
  EXPECT_NE(flowRow(page, "tcp 3").find("<td class=\"n\">unpaced</td>"), std::string::npos);
  EXPECT_EQ(fact(page, "Delay accuracy (clock sync)"), "") << "no delay measured, so no accuracy to tell";
  EXPECT_NE(page.find("<h2 id=\"h-sync\">Clock synchronisation</h2>"), std::string::npos);
}

TEST(HtmlReport, PlanWithFailedFlowEscapesEveryOutsideText) {
  std::string page = renderHtmlReport(fixture("plan_failed.json"));
  expectSound(page);
  EXPECT_EQ(plotTitles(page), kAllPlots);
  EXPECT_NE(page.find("<h1>Test plan: 3 flows (TCP, UDP)</h1>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("voice &lt;script&gt;alert(&#39;flow&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("Wed, 15 Jan 2025 08:00:00 GMT &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("<strong class=\"bad\">1 flow failed.</strong>"), std::string::npos);
  EXPECT_NE(
      page.find("<tr><th scope=\"row\">third</th><td class=\"wrap bad\">agent &lt;script&gt;alert(&#39;agent&#39;)"
                "&lt;/script&gt;:51234 refused CMD_CONNECT on socket 0x00000003: E_CONNREFUSED &amp; "
                "&quot;more&quot;</td></tr>"),
      std::string::npos);
  std::string third = flowRow(page, "third");
  EXPECT_EQ(third.rfind("</span>third <span class=\"tag bad\">failed</span></th>", 0), 0u) << third;
  EXPECT_NE(third.find("&lt;script&gt;alert(&#39;agent&#39;)&lt;/script&gt;:51234 &rarr; a.example:51234"),
            std::string::npos);
  EXPECT_NE(third.find("<td class=\"n\">1.00&ndash;4.00 s</td>"), std::string::npos) << third;
  EXPECT_NE(flowRow(page, "backup").find("<td class=\"n\">2.00&ndash;6.00 s</td>"), std::string::npos);
  // Delay from interval figures only: a min-max band and the median line;
  // the distribution from the end quantiles.
  EXPECT_NE(page.find("Line: median delay per interval; band: minimum to maximum."), std::string::npos);
  EXPECT_NE(page.find("(quantiles only)</li>"), std::string::npos);
  EXPECT_NE(flowRow(page, "voice &lt;script&gt;alert(&#39;flow&#39;)&lt;/script&gt;").find("0.300 / 0.900 ms"),
            std::string::npos);
  EXPECT_EQ(fact(page, "Delay accuracy (clock sync)"), "&plusmn; 30.0 &micro;s");
}

// Whatever the JSON is, the page comes out whole.
TEST(HtmlReport, OddOrBrokenReportsStillGiveASoundPage) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"object", json::object()},
      {"null", json()},
      {"array", json::array({1, 2})},
      {"string", "report"},
      {"no intervals", json::parse(R"({"intervals": [], "end": {"sum": {}}})")},
      {"zero-length intervals", json::parse(R"({"intervals": [
         {"streams": [{"socket": 1, "start": 0, "end": 0, "bits_per_second": 5, "lost_percent": 0,
                       "owd_ms": {"min": 1, "median": 1, "max": 1}}], "sum": {"start": 0, "end": 0}},
         {"streams": [{"socket": 1, "start": 0, "end": 0, "bits_per_second": 5, "lost_percent": 0,
                       "owd_ms": {"min": 1, "median": 1, "max": 1}}]}]})")},
      {"one sample", json::parse(R"({"end": {"vexil": {"owd_samples": {"3": [[0, 0]]}}}})")},
      {"wrong types everywhere", fixture("odd.json")},
  };
  for (auto& [what, report] : cases) {
    SCOPED_TRACE(what);
    std::string page = renderHtmlReport(report);
    expectSound(page);
    EXPECT_NE(page.find("<h1>"), std::string::npos);
  }
  std::string page = renderHtmlReport(json::object());
  EXPECT_NE(page.find("<h1>Traffic test</h1>"), std::string::npos);
  EXPECT_NE(page.find("No interval figures in this report."), std::string::npos);
  EXPECT_EQ(plotTitles(page).size(), 0u);
  page = renderHtmlReport(fixture("odd.json"));
  EXPECT_NE(page.find("bad \xEF\xBF\xBD control \xEF\xBF\xBD and \xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(page.find("huge socket"), std::string::npos);
}

// Texts that did not come from a JSON parser may hold anything.
TEST(HtmlReport, MalformedUtf8AndControlsAreReplaced) {
  json r;
  r["start"]["vexil"]["flows"] = json::array(
      {{{"socket", 1},
        {"name", std::string("a\xC3(b\xE2\x82z\xF5\x80\x80\x80\xED\xA0\x80\x01\"'&<>\xC3\xA9\xF0\x9F\x93\x88")}}});
  std::string page = renderHtmlReport(r);
  expectSound(page);
  EXPECT_NE(page.find("a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD"
                      "z"),
            std::string::npos);
  EXPECT_NE(page.find("&quot;&#39;&amp;&lt;&gt;\xC3\xA9\xF0\x9F\x93\x88"), std::string::npos);
}

// Many samples are thinned evenly, so the page stays small.
TEST(HtmlReport, SampleDotsAreBounded) {
  json r;
  json pts = json::array();
  for (int i = 0; i < 25000; ++i) pts.push_back({i * 0.001, 0.5 + (i % 100) * 0.01});
  r["end"]["vexil"]["owd_samples"]["5"] = pts;
  std::string page = renderHtmlReport(r);
  expectSound(page);
  EXPECT_EQ(occurrences(page, "h0"), 8334u);  // every third of 25000
  EXPECT_LT(page.size(), 400000u);
  EXPECT_EQ(plotTitles(page), (std::vector<std::string>{"One-way delay over time", "One-way delay distribution"}));
}

// A long run with delay and loss per interval: the page grows with the run,
// no faster.
TEST(HtmlReport, LongRunsGiveAPageInProportion) {
  json r;
  json intervals = json::array();
  for (int i = 0; i < 20000; ++i) {
    json row = {{"socket", 3},           {"start", i},
                {"end", i + 1},          {"bits_per_second", 1e6 + i},
                {"lost_percent", i % 7}, {"owd_ms", {{"min", 0.1}, {"median", 0.2 + (i % 5) * 0.01}, {"max", 0.4}}}};
    intervals.push_back({{"streams", {row}}});
  }
  r["intervals"] = intervals;
  std::string page = renderHtmlReport(r);
  expectSound(page);
  EXPECT_EQ(plotTitles(page), (std::vector<std::string>{"Throughput per interval", "Datagrams lost per interval",
                                                        "One-way delay over time"}));
  EXPECT_LT(page.size(), 3000000u);
}

// Fixtures with members replaced at random by values of other types: the
// page is always whole.
TEST(HtmlReport, RandomlyMangledFixturesStillGiveASoundPage) {
  std::mt19937 rng(12345);
  const std::vector<json> odd = {
      nullptr, true, -1, 0, 1e300, -0.5, "x", "<i>", json::array(), json::object(), json::array({json::array({1, 2})})};
  for (const char* name : {"udp_delay_2streams.json", "plan_failed.json", "tcp.json"}) {
    json base = fixture(name);
    std::vector<json::json_pointer> paths;
    json flat = base.flatten();
    for (auto& [p, v] : flat.items()) paths.emplace_back(p);
    for (int round = 0; round < 60; ++round) {
      json r = base;
      for (int k = 0; k < 8; ++k) {
        json::json_pointer p = paths[rng() % paths.size()];
        for (size_t up = rng() % 4; up && !p.empty(); --up) p = p.parent_pointer();
        if (r.contains(p)) r[p] = odd[rng() % odd.size()];
      }
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      expectSound(renderHtmlReport(r));
    }
  }
}
