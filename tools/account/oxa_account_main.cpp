// oxa-account: writes and inspects the users' account files of a host root.
//
//   oxa-account write HOST_ROOT USER_ID --account-id N --online-id ID [--refresh-token T]
//               [--env NAME] [--language L] [--country CC] [--domain DD] [--m-account-id M]
//               [--birth YYYY-MM-DD] [--sub-account] [--corrupt size|digest|version|lower]
//   oxa-account show FILE [--root HOST_ROOT]
//   oxa-account token HOST_ROOT USER_ID
//
// write puts account.dat and token.dat in "/user/home/%08x/qz/" of the host root (the
// "/user" partition's folder), with the digest key of the root's key store (written by
// oxa-mkroot), holding the root's lock (the root of a running process is refused, exit
// status 1). show prints every field of either file and whether its size, digest and
// version check; the key comes from --root's key store, or the default fixture key.
// token starts the account manager on the root, asks for the user's access token and
// prints the user's state, the token's expiry and the token masked, or the result code.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account_files/account_files.h"
#include "account_token.h"
#include "host/host_root.h"
#include "tool_cli/cli.h"

namespace {

using oxa::account::Corrupt;

constexpr char kUsage[] =
    "usage: oxa-account write HOST_ROOT USER_ID --account-id N --online-id ID [--refresh-token T]\n"
    "                   [--env NAME] [--language L] [--country CC] [--domain DD] [--m-account-id M]\n"
    "                   [--birth YYYY-MM-DD] [--sub-account] [--corrupt size|digest|version|lower]\n"
    "       oxa-account show FILE [--root HOST_ROOT]\n"
    "       oxa-account token HOST_ROOT USER_ID\n";

int usage() { return oxa::cli::badUsage(kUsage); }

bool makeDirs(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string dir = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return std::fclose(fp) == 0 && ok;
}

std::string text(const std::vector<uint8_t>& b, size_t off, size_t len) {
  std::string s(reinterpret_cast<const char*>(b.data() + off), len);
  return s.substr(0, s.find('\0'));
}

uint64_t le(const std::vector<uint8_t>& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[off + i];
  return v;
}

int write(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string root = argv[2];
  char* end = nullptr;
  long userId = std::strtol(argv[3], &end, 0);
  if (*end != '\0') return usage();
  oxa::account::AccountFields acc;
  oxa::account::TokenFields tok;
  Corrupt corrupt = Corrupt::kNone;
  bool haveAccount = false, haveOnline = false;
  for (int i = 4; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--sub-account") {
      acc.subAccount = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (opt == "--account-id") {
      acc.accountId = std::strtoull(v.c_str(), nullptr, 0);
      haveAccount = true;
    } else if (opt == "--online-id") {
      acc.onlineId = v;
      haveOnline = true;
    } else if (opt == "--refresh-token") {
      tok.refreshToken = v;
    } else if (opt == "--env") {
      tok.env = v;
    } else if (opt == "--language") {
      acc.language = v;
    } else if (opt == "--country") {
      acc.country = v;
    } else if (opt == "--domain") {
      acc.domain = v;
    } else if (opt == "--m-account-id") {
      acc.mAccountId = v;
    } else if (opt == "--birth") {
      unsigned y = 0, m = 0, d = 0;
      if (std::sscanf(v.c_str(), "%u-%u-%u", &y, &m, &d) != 3) return usage();
      acc.birthYear = (uint16_t)y;
      acc.birthMonth = (uint8_t)m;
      acc.birthDay = (uint8_t)d;
    } else if (opt == "--corrupt") {
      if (v == "size") corrupt = Corrupt::kSize;
      else if (v == "digest") corrupt = Corrupt::kDigest;
      else if (v == "version") corrupt = Corrupt::kVersion;
      else if (v == "lower") corrupt = Corrupt::kLowerDigest;
      else return usage();
    } else {
      return usage();
    }
  }
  if (!haveAccount || !haveOnline) return usage();
  if (!host::hostroot::lockForWriting("oxa-account", root)) return 1;
  std::string error;
  std::vector<uint8_t> key = oxa::account::readKey(root, &error);
  if (key.empty()) {
    std::fprintf(stderr, "oxa-account: %s (run oxa-mkroot on the root first)\n", error.c_str());
    return 1;
  }
  const std::string accPath = oxa::account::userFilePath(root, (int32_t)userId, "account.dat");
  const std::string tokPath = oxa::account::userFilePath(root, (int32_t)userId, "token.dat");
  if (!makeDirs(accPath.substr(0, accPath.rfind('/'))) ||
      !writeBytes(accPath, oxa::account::buildAccountDat(acc, key, corrupt)) ||
      !writeBytes(tokPath, oxa::account::buildTokenDat(tok, key, corrupt))) {
    std::fprintf(stderr, "oxa-account: cannot write below %s: %s\n", root.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s\n%s\n", accPath.c_str(), tokPath.c_str());
  return 0;
}

int show(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--root") == 0)) return usage();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "oxa-account: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> key = oxa::account::defaultKey();
  if (argc == 5) {
    std::string error;
    key = oxa::account::readKey(argv[4], &error);
    if (key.empty()) {
      std::fprintf(stderr, "oxa-account: %s\n", error.c_str());
      return 1;
    }
  }
  const bool isToken = std::strstr(argv[2], "token") != nullptr || b.size() == 368;
  const size_t size = isToken ? 368 : 224, digested = isToken ? 328 : 184, off = isToken ? 336 : 192;
  oxa::account::Check c = oxa::account::checkFile(b, size, digested, off, key);
  std::printf("file: %s\nkind: %s\nsize: %zu (%s)\n", argv[2], isToken ? "token.dat" : "account.dat", b.size(),
              c.sizeOk ? "ok" : "bad");
  if (!c.sizeOk) return 1;
  std::printf("digest: %s\nversion: %u (%s)\n", c.digestOk ? "ok" : "bad", (unsigned)le(b, 0, 4),
              c.versionOk ? "ok" : "bad");
  if (isToken) {
    std::printf("env: %s\nrefresh_token_length: %zu\n", text(b, 8, 17).c_str(), text(b, 32, 256).size());
  } else {
    std::printf("account_id: %llu\nm_account_id: %s\nonline_id: %s\ndomain: %s\ncountry: %s\nonline_id_set: %u\n",
                (unsigned long long)le(b, 8, 8), text(b, 16, 65).c_str(), text(b, 81, 16).c_str(),
                text(b, 101, 2).c_str(), text(b, 103, 2).c_str(), b[109]);
    std::printf("country_code: %s\ndate_of_birth: %04u-%02u-%02u\nsub_account: %u\nlanguage: %s\n",
                text(b, 117, 2).c_str(), (unsigned)le(b, 122, 2), b[124], b[125], b[126], text(b, 128, 6).c_str());
  }
  return c.digestOk && c.versionOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  // The command and its host root or file are never options.
  if (argc < 3 || oxa::cli::hasOption(3, argv, 1)) return usage();
  if (std::strcmp(argv[1], "write") == 0) return write(argc, argv);
  if (std::strcmp(argv[1], "show") == 0) return show(argc, argv);
  if (std::strcmp(argv[1], "token") == 0) {
    if (argc != 4) return usage();
    char* end = nullptr;
    const long userId = std::strtol(argv[3], &end, 0);
    if (*end != '\0') return usage();
    return oxa::account::tokenCommand(argv[2], (int32_t)userId);
  }
  return usage();
}
