// oxa-wexreport [FILE|-]: decodes the debug monitor's report lines of a service process's
// output (its standard error; scripts/run.sh keeps it in HOST_ROOT/run/monitor.log),
// one line each: the network events (lost, obtaining, obtained with the address) and the
// update events field by field, their error codes with their names ("error=0x80412109
// (CTL_NOT_APPLICABLE)"), other reports by number and size. Other lines are
// skipped; a malformed report line is named on standard error and makes the exit status 1,
// as does a FILE that cannot be read (a folder among them: a host root's report lines are
// in its run/monitor.log, which the line names).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    struct stat st {};
    if (::stat(argv[1], &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string log = std::string(argv[1]) + "/run/monitor.log";
      const bool root = ::stat(log.c_str(), &st) == 0;
      std::fprintf(stderr, "oxa-wexreport: %s is a folder%s%s\n", argv[1], root ? "; its report lines: " : "",
                   root ? log.c_str() : "");
      return 1;
    }
    file.open(argv[1]);
    if (!file) {
      std::fprintf(stderr, "oxa-wexreport: cannot read %s: %s\n", argv[1], std::strerror(errno));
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
  if (in->bad()) {
    std::fprintf(stderr, "oxa-wexreport: read error after line %zu\n", lineNo);
    return 1;
  }
  return status;
}
