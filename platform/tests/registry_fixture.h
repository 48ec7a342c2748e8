// Test support for code that reads the registry: a temporary host root holding a key
// store and a settings database written by the settings writer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"

namespace regtest {

using oxa::settings::Entry;
using oxa::settings::Form;

// A fresh host root under /tmp, made the current root; removed again at the end.
class RegistryRoot {
 public:
  RegistryRoot() {
    char tmpl[] = "/tmp/oxa-registry-test-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    path_ = dir != nullptr ? dir : "/tmp";
    host::setRoot(path_);
  }
  ~RegistryRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RegistryRoot(const RegistryRoot&) = delete;
  RegistryRoot& operator=(const RegistryRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string dbPath() const { return host::map(TEJ_REGMGR_DB_PATH); }

  bool writeKeystore(const oxa::settings::Keys& keys = oxa::settings::defaultKeys()) const {
    return oxa::settings::writeKeystore(host::keystore::path(), keys);
  }

  // Builds a database; the test may change its bytes before writing it.
  static std::vector<uint8_t> build(const std::vector<Entry>& entries, Form form, uint32_t version,
                                    const oxa::settings::Keys& keys = oxa::settings::defaultKeys()) {
    std::vector<uint8_t> bytes;
    std::string error;
    oxa::settings::Options options;
    options.form = form;
    options.version = version;
    EXPECT_TRUE(oxa::settings::build(entries, options, keys, bytes, &error)) << error;
    return bytes;
  }

  bool writeDb(const std::vector<uint8_t>& bytes) const { return oxa::settings::writeFile(dbPath(), bytes); }

  // Writes the key store and a database, and starts the registry on them.
  void load(const std::vector<Entry>& entries, Form form = Form::kScrambled, uint32_t version = 0x00100000) const {
    ASSERT_TRUE(writeKeystore());
    ASSERT_TRUE(writeDb(build(entries, form, version)));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }

 private:
  std::string path_;
};

}  // namespace regtest
