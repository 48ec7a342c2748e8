// The part of the delivery servers' query that is fixed when a package download is
// registered: who downloads (country, account id hash) or which product (patches).
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"

namespace yra {

class YraCdn {
 public:
  // Appends "country=C&downloadType=ob&q=H" (members whose lookup failed left out);
  // returns the account id hash lookup's result.
  static int32_t getCdnQueryGamePkg(int32_t userId, yrastring& out);
  // Appends "downloadType=ob&product=P"; returns the product code read's result.
  static int32_t getCdnQueryGamePatch(yrastring& out);
  // Installs both as the task factory's and the action base's query sources.
  static void install();
};

}  // namespace yra
