// oxa-settings: writes settings databases and key stores for host roots and tests.
//
//   oxa-settings write [--plain] [--version V] [--keystore FILE] TABLE OUT
//       TABLE is a settings table file ("-" for standard input, "defaults" for the
//       settings of a default host root); OUT the database file to write. The scrambled
//       form uses the keys of FILE (default: the project's keys).
//   oxa-settings keystore OUT
//       writes a key store with the project's keys.
// A file below a host root (the nearest folder above it holding run/keystore) is written
// with the root's lock held: the root of a running process is refused, exit status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host_root.h"
#include "settings_writer/settings_writer.h"
#include "tool_cli/cli.h"

namespace {

constexpr char kUsage[] =
    "usage: oxa-settings write [--plain] [--version V] [--keystore FILE] TABLE|-|defaults OUT\n"
    "       oxa-settings keystore OUT\n";

int usage() { return oxa::cli::badUsage(kUsage); }

// Takes the lock of the host root that out lies in, if any; false when it is in use.
bool lockRootOf(const char* out) {
  const std::string root = host::hostroot::rootAbove(out);
  return root.empty() || host::hostroot::lockForWriting("oxa-settings", root);
}

int writeDb(int argc, char** argv) {
  oxa::settings::Options options;
  bool versionGiven = false;
  std::string keystore;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      options.form = oxa::settings::Form::kPlain;
    } else if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
      char* end = nullptr;
      options.version = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 0));
      if (end == nullptr || *end != '\0') return usage();
      versionGiven = true;
    } else if (std::strcmp(argv[i], "--keystore") == 0 && i + 1 < argc) {
      keystore = argv[++i];
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  if (!lockRootOf(argv[i + 1])) return 1;
  if (options.form == oxa::settings::Form::kPlain && !versionGiven) options.version = oxa::settings::kPlainVersionMax;

  oxa::settings::Keys keys = oxa::settings::defaultKeys();
  std::string error;
  if (!keystore.empty() && !oxa::settings::readKeystore(keystore, keys, &error)) {
    std::fprintf(stderr, "oxa-settings: %s\n", error.c_str());
    return 1;
  }

  std::vector<oxa::settings::Entry> entries;
  const std::string table = argv[i];
  if (table == "defaults") {
    entries = oxa::settings::defaultSettings();
  } else {
    std::string text;
    if (table == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(table, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "oxa-settings: cannot read %s\n", table.c_str());
        return 1;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    if (!oxa::settings::parseTable(text, entries, &error)) {
      std::fprintf(stderr, "oxa-settings: %s: %s\n", table.c_str(), error.c_str());
      return 1;
    }
  }

  std::vector<uint8_t> bytes;
  if (!oxa::settings::build(entries, options, keys, bytes, &error)) {
    std::fprintf(stderr, "oxa-settings: %s\n", error.c_str());
    return 1;
  }
  if (!oxa::settings::writeFile(argv[i + 1], bytes)) {
    std::fprintf(stderr, "oxa-settings: cannot write %s: %s\n", argv[i + 1], std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc < 2 || oxa::cli::hasOption(2, argv, 1)) return usage();
  if (std::strcmp(argv[1], "write") == 0) return writeDb(argc, argv);
  if (std::strcmp(argv[1], "keystore") == 0) {
    if (argc != 3 || oxa::cli::hasOption(argc, argv, 2)) return usage();
    if (!lockRootOf(argv[2])) return 1;
    if (!oxa::settings::writeKeystore(argv[2], oxa::settings::defaultKeys())) {
      std::fprintf(stderr, "oxa-settings: cannot write %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    return 0;
  }
  return usage();
}
