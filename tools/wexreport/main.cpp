// oxa-wexreport [FILE|-]: decodes the debug monitor's report lines of a service process's
// output (its standard error; scripts/run.sh keeps it in HOST_ROOT/run/monitor.log),
// one line each: the network events (lost, obtaining, obtained with the address) and the
// update events field by field, their error codes with their names ("error=0x80412109
// (CTL_NOT_APPLICABLE)"), other reports by number and size. Other lines are
// skipped; a malformed report line is named on standard error and makes the exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "report_line.h"
#include "tool_cli/cli.h"

namespace {
constexpr char kUsage[] = "usage: oxa-wexreport [FILE|-]\n";
}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc > 2 || oxa::cli::hasOption(argc, argv, 1)) return oxa::cli::badUsage(kUsage);
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc == 2 && std::string(argv[1]) != "-") {
    file.open(argv[1]);
    if (!file) {
      std::fprintf(stderr, "oxa-wexreport: cannot read %s\n", argv[1]);
      return 1;
    }
    in = &file;
  }
  int status = 0;
  size_t lineNo = 0;
  for (std::string line; std::getline(*in, line);) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    oxa::wexreport::Report report;
    std::string why;
    switch (oxa::wexreport::parseLine(line, &report, &why)) {
      case oxa::wexreport::Parse::kReport:
        std::printf("%s\n", oxa::wexreport::describe(report).c_str());
        break;
      case oxa::wexreport::Parse::kBad:
        std::fprintf(stderr, "oxa-wexreport: line %zu: %s\n", lineNo, why.c_str());
        status = 1;
        break;
      case oxa::wexreport::Parse::kNotAReport:
        break;
    }
  }
  return status;
}
