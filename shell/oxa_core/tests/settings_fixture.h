// Settings for the shell's tests: a registry file and key store on the host root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings_writer/settings_writer.h"

namespace oxa::test {

// Writes the base entries (the first entry of a key wins) with some keys replaced and
// others removed as the registry file of the host root at rootPath, and the key store.
void writeSettings(const std::string& rootPath, const std::vector<oxa::settings::Entry>& base,
                   const std::vector<oxa::settings::Entry>& replaced, const std::vector<uint32_t>& removed);

}  // namespace oxa::test
