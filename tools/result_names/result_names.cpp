/*
 * Turns a result code into its short name by asking the libraries' lookups one after another until
 * one answers, and prints the code as hex with that name behind it.
 */
#include "result_names/result_names.h"

#include <cstdio>

namespace oxa::results {
namespace {

// Lowest layer first (see the header).
constexpr Lookup kOrder[] = {platform, kiv, json, xml, net, tls, http,
                             storage, zovi, qzext, qzmanager, qzpush, updater, shell};

}  // namespace

const char* name(int32_t code, Lookup first) {
  if (first != nullptr) {
    // When first has no name for the code, the fixed order below still gets its turn.
    if (const char* found = first(code)) return found;
  }
  for (Lookup lookup : kOrder) {
    if (const char* found = lookup(code)) return found;
  }
  return nullptr;
}

std::string describe(int32_t code, Lookup first) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code));
  const char* found = name(code, first);
  return found == nullptr ? std::string(hex) : std::string(hex) + " (" + found + ")";
}

}  // namespace oxa::results
