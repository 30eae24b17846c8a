// A test's report: iperf3's JSON layout (start, intervals with streams and
// sum, end with sum_sent/sum_received) with our own figures (one-way delay,
// clock-sync error, failed flows) under keys of their own, and the text
// report: iperf3-like rows per interval and stream, then the summary.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "traffic.h"

namespace ctl {

nlohmann::ordered_json reportJson(const TestReport& r);
std::string reportText(const TestReport& r);
// The report of a test that could not run at all (iperf3 gives "error").
nlohmann::ordered_json failedJson(const std::string& error);

// iperf3's units: "1.22 MBytes" (powers of 1024), "10.2 Mbits/sec"
// (powers of 1000).
std::string bytesText(double bytes);
std::string bitsText(double bitsPerSecond);

}  // namespace ctl
