// vxctl's HTML report: the JSON report of a test or plan as one page that
// needs nothing else (plots as inline SVG, styles inline).
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace ctl {

// The whole report as one self-contained HTML page (inline SVG, CSS; no scripts
// or resources fetched from anywhere).
std::string renderHtmlReport(const nlohmann::json& report);

}  // namespace ctl
