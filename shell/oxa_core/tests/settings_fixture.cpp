/*
 * Merges a base list of settings with a test's changes and writes the registry file and the key
 * store from one set of keys, so that the two belong together.
 */
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include "host/keystore.h"

namespace oxa::test {

using oxa::settings::Entry;

void writeSettings(const std::string& rootPath, const std::vector<Entry>& base, const std::vector<Entry>& replaced,
                   const std::vector<uint32_t>& removed) {
  std::vector<Entry> entries;
  for (const Entry& e : base) {
    bool keep = true;
    for (const Entry& r : replaced) keep = keep && r.key != e.key;
    for (uint32_t k : removed) keep = keep && k != e.key;
    // Looks at the entries already kept, so of two base entries with one key the first stays.
    for (const Entry& k : entries) keep = keep && k.key != e.key;
    if (keep) entries.push_back(e);
  }
  entries.insert(entries.end(), replaced.begin(), replaced.end());
  const oxa::settings::Keys keys = oxa::settings::defaultKeys();
  std::vector<uint8_t> bytes;
  std::string error;
  // A failed ASSERT only leaves this function, so the caller runs on.
  ASSERT_TRUE(oxa::settings::build(entries, oxa::settings::Options{}, keys, bytes, &error)) << error;
  ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), keys));
  ASSERT_TRUE(oxa::settings::writeFile(rootPath + "/dev/da0x13.crypt/settings/system.oxa", bytes));
}

}  // namespace oxa::test
