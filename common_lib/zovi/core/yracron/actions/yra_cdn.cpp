// The delivery query stored with a package download at registration.
#include "yra/yra_cdn.h"

#include <new>

#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_http_url.h"
#include "yra/yra_qz.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

// Members joined in key order (byte-wise), keys and values percent-encoded.
void appendMembers(const yramap<yrastring, yrastring>& members, yrastring& out) {
  // Text is appended to what out already holds. Members country "us" and downloadType "ob" give
  // "country=us&downloadType=ob", with the separator before each member but the first.
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += "&";
    first = false;
    out += YraHttpUrl::encode(key.c_str());
    out += "=";
    out += YraHttpUrl::encode(value.c_str());
  }
}

}  // namespace

// A failed country lookup just leaves that member out. A failed id hash leaves out "q" and is also
// the return value, yet the rest of the query is still written, so out can hold text on a negative
// result.
int32_t YraCdn::getCdnQueryGamePkg(int32_t userId, yrastring& out) {
  try {
    yramap<yrastring, yrastring> members;
    yrastring country;
    if (YraQzUtil::getAccountCountry(userId, country) >= 0) members[yrastring("country")] = country;
    yrastring hash;
    const int32_t rc = YraQzUtil::getAccountIdHash(userId, hash);
    if (rc >= 0) members[yrastring("q")] = hash;
    members[yrastring("downloadType")] = "ob";
    appendMembers(members, out);
    return rc;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
}

// Works like the package query: without a product code the text is "downloadType=ob" and the
// lookup's error is returned.
int32_t YraCdn::getCdnQueryGamePatch(yrastring& out) {
  try {
    yramap<yrastring, yrastring> members;
    yrastring product;
    const int32_t rc = YraUT::getProductCode(product);
    if (rc >= 0) members[yrastring("product")] = product;
    members[yrastring("downloadType")] = "ob";
    appendMembers(members, out);
    return rc;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
}

// Until this runs, neither the task factory nor YraAct gets these queries from here.
void YraCdn::install() {
  YraTaskFactory::setPackageQuery(&YraCdn::getCdnQueryGamePkg);
  YraAct::setPatchQuery(&YraCdn::getCdnQueryGamePatch);
}

}  // namespace yra
