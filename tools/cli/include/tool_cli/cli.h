// The command line of a tool: "--help" (or "-h") prints its usage on standard output and
// exits 0; a command line the tool does not take (an unknown option among them) prints the
// usage on standard error and exits 2.
//
//   constexpr char kUsage[] = "usage: oxa-thing FILE\n";
//   int main(int argc, char** argv) {
//     oxa::cli::helpOnRequest(argc, argv, kUsage);
//     if (argc != 2 || oxa::cli::hasOption(argc, argv, 1)) return oxa::cli::badUsage(kUsage);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oxa::cli {

// Ends the process with the usage on standard output and status 0 when an argument is
// "--help" or "-h" (arguments after a "--" are not options).
inline void helpOnRequest(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

// The usage on standard error; the status for main to return.
inline int badUsage(const char* usage) {
  std::fputs(usage, stderr);
  return 2;
}

// Whether an argument from first on looks like an option ("-x", "--x"; "-" alone names
// standard input) for a tool that takes none there.
inline bool hasOption(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') return true;
  }
  return false;
}

}  // namespace oxa::cli
