// htmlreport_render JSON_IN HTML_OUT: renders a JSON report file as vxctl's
// HTML report, so the page can be checked in a browser without a test run.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "htmlreport.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: htmlreport_render JSON_IN HTML_OUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "htmlreport_render: cannot read " << argv[1] << "\n";
    return 1;
  }
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded()) {
    std::cerr << "htmlreport_render: " << argv[1] << " is no JSON\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << ctl::renderHtmlReport(report);
  if (!out.flush()) {
    std::cerr << "htmlreport_render: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
