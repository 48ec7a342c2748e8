// The JSON command interface of the task manager: a command id and a request text
// {"data": {...arguments...}} in, a result code and a compact reply text out. One
// constant table maps the 64 command ids to their handlers; each handler converts its
// arguments, calls one task-manager operation and writes the reply's "data" object.
#pragma once

#include <cstdint>

#include "json/memory.h"
#include "json/value.h"
#include "yra/yra_engine_lock.h"
#include "yra/yra_task.h"

// A command id of the JSON command interface.
using TejZoviApiId = uint32_t;

namespace yra {

class YraTaskManager;

class YraTaskJsonFacade {
 public:
  // Members of the reply (or of its "data" object) by name.
  using Members = tej::Json::Object;

  // Runs one command on the manager; the caller holds the engine lock. Appends the
  // reply text to `reply` (nothing when the request is not JSON). Progressive-install
  // commands return their result mapped into the progressive-install family while the
  // reply's "code" keeps the result before the mapping.
  static int32_t registerJson(YraTaskManager& manager, TejZoviApiId id, const tej::Json::String& request,
                              tej::Json::String& reply) OXA_REQUIRES(g_engineLock);
  // Fills a "data" object from a progress record.
  static void createResponse_getProgress(Members& data, const TejZoviTaskProgress& progress);
};

}  // namespace yra
