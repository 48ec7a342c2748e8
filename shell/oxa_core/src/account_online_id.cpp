#include "oxa_core/account_online_id.h"

#include <cstring>

#include "qz_manager/manager_int.h"
#include "qzext/ids.h"

int32_t accountOnlineId(int32_t userId, yra::yrastring& out) {
  TejQzId id{};
  const int32_t rc = tejQzManagerDakGetQzId(userId, &id);
  if (rc < 0) return rc;
  // The id is a fixed field that need not be terminated.
  out.assign(id.onlineId.data, strnlen(id.onlineId.data, sizeof(id.onlineId.data)));
  return 0;
}
