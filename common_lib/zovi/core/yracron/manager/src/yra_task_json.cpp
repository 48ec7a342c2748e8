// The JSON command interface: request parsing, the command table, the 64 handlers and
// the reply text. Handlers run under the engine lock that the caller holds and call the
// task manager's workers; the notification-event command calls the locking wrappers,
// which take the same recursive lock again.
#include "yra/yra_task_json.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "json/parser.h"
#include "json/result.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_history.h"
#include "yra/yra_http_url.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_value.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

using tej::Json::Array;
using tej::Json::String;
using tej::Json::Value;
using Members = YraTaskJsonFacade::Members;
using Handler = int32_t (*)(YraTaskManager& m, const Value& data, Members& reply);

// Used by registerJson_troVexOpen in place of the launched application's content id when that id
// comes back empty.
constexpr const char* kHostEmulationContentId = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
// A paged task query returns at most this many rows.
constexpr uint32_t kQueryRows = 128;

// ---- reading arguments ----

const Value& arg(const Value& data, const char* name) { return data[name]; }
// Tests the type and not the value: a member written as JSON null counts as absent, while 0, false
// or an empty string counts as present.
bool present(const Value& data, const char* name) { return arg(data, name).getType() != tej::Json::kValueTypeNull; }
int32_t i32(const Value& data, const char* name) { return YraJsonUT::ToInteger32(arg(data, name)); }
uint32_t u32(const Value& data, const char* name) { return YraJsonUT::ToUInteger32(arg(data, name)); }
uint64_t u64(const Value& data, const char* name) { return YraJsonUT::ToUInteger64(arg(data, name)); }
// The member's text (empty unless a string); it lives as long as the parsed request.
const char* text(const Value& data, const char* name) { return arg(data, name).getString().c_str(); }
// Returns a reference into the parsed request, not a copy, so it must not outlive the request tree
// that run() holds.
const Array& list(const Value& data, const char* name) { return arg(data, name).getArray(); }
bool isNull(const Value& v) { return v.getType() == tej::Json::kValueTypeNull; }

// ---- writing the reply ----

void putInt(Members& m, const char* name, long long v) { m.insert_or_assign(String(name), Value(v)); }
// insert_or_assign replaces a member of the same name, so the last write wins and a name never
// appears twice in one object.
void putUInt(Members& m, const char* name, unsigned long long v) { m.insert_or_assign(String(name), Value(v)); }
void putBool(Members& m, const char* name, bool v) { m.insert_or_assign(String(name), Value(v)); }
// The length is explicit, so text with a NUL inside it is written in full; the string-valued
// replies pass data() and size() for that reason.
void putText(Members& m, const char* name, const char* v, size_t n) {
  m.insert_or_assign(String(name), Value(String(v, n)));
}
// Measures with strlen, so the text must be non-null and terminated. Fixed-size record fields go
// through putField instead.
void putText(Members& m, const char* name, const char* v) { putText(m, name, v, std::strlen(v)); }
// A record's text field: up to its first NUL, never past the field.
template <size_t N>
void putField(Members& m, const char* name, const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a NUL yields N characters and
  // no read past its end.
  putText(m, name, field, strnlen(field, N));
}
// An empty array member, to be filled in place.
Array& putArray(Members& m, const char* name) {
  // Setting the type makes the member an array even when nothing is pushed later, so a query
  // without hits still replies with an empty list and not with a missing member.
  Value& slot = m[String(name)];
  slot.set(tej::Json::kValueTypeArray);
  return *slot.referArray();
}
Members& pushObject(Array& a) {
  // The returned reference points into the array's last element. The callers here finish one row
  // before they push the next, so they do not depend on an earlier reference staying valid.
  a.emplace_back(tej::Json::kValueTypeObject);
  return *a.back().referObject();
}
// The reply's "data" object.
Members& dataOf(Members& reply) {
  Value& slot = reply[String("data")];
  // The type is set only when the member is not yet an object, so a second call in the same
  // handler adds to what is there and does not wipe it. A handler that never calls this replies
  // without "data".
  if (slot.getType() != tej::Json::kValueTypeObject) slot.set(tej::Json::kValueTypeObject);
  return *slot.referObject();
}
void putTaskId(Members& reply, int32_t taskId) { putInt(dataOf(reply), "task_id", taskId); }
// A signed 32-bit or 8-bit source written as an unsigned member: sign-extended to 64 bits,
// so -1 reads 18446744073709551615.
void putSignExtended(Members& m, const char* name, int64_t v) { putUInt(m, name, static_cast<unsigned long long>(v)); }
// A signed 32-bit source written as an integer member from its 32 bits: -1 reads 4294967295.
void putZeroExtended(Members& m, const char* name, int32_t v) { putInt(m, name, static_cast<uint32_t>(v)); }

// The unsigned value of a query by "task_id", written as the one member of "data" unless
// the result is negative; returns the operation's result.
template <class T>
int32_t valueOfTask(YraTaskManager& m, const Value& data, Members& reply,
                    int32_t (YraTaskManager::*operation)(int32_t, T&), const char* name) OXA_REQUIRES(g_engineLock) {
  // The value goes out through putUInt. A signed T would be widened silently, turning -1 into
  // 18446744073709551615, so such a type is stopped at compile time.
  static_assert(std::is_unsigned_v<T>);
  T value{};
  const int32_t r = (m.*operation)(i32(data, "task_id"), value);
  // Only negative results skip the output; a positive result is treated as success and handed back
  // unchanged together with the value.
  if (r < 0) return r;
  putUInt(dataOf(reply), name, value);
  return r;
}

// A zeroed array of records on the engine heap, given back when the owner goes.
template <class T>
class HeapRecords {
 public:
  // A count of 0 allocates nothing and leaves a null pointer, which failed() does not report as an
  // error. An empty "items" list therefore passes as a null pointer with a count of 0.
  explicit HeapRecords(size_t count)
      : records_(count == 0 ? nullptr : static_cast<T*>(YraHeap::calloc(count, sizeof(T)))), count_(count) {}
  // Runs on every way out of a handler, early returns and exceptions included, and also passes on
  // the null of an empty or failed array.
  ~HeapRecords() { YraHeap::free(records_); }
  // A copy would hold the same pointer and free the block a second time, so copying and assignment
  // are ruled out.
  HeapRecords(const HeapRecords&) = delete;
  HeapRecords& operator=(const HeapRecords&) = delete;
  bool failed() const { return count_ != 0 && records_ == nullptr; }
  T* get() const { return records_; }
  // There is no range check; callers must first test failed() and keep the index below the count
  // they asked for.
  T& operator[](size_t i) const { return records_[i]; }

 private:
  T* records_;
  size_t count_;
};

// ---- registrations ----

using PackageOperation = int32_t (YraTaskManager::*)(const TejZoviDownloadParam&, int32_t&);

// Fills one parameter record from the request and hands it to the given member function. The text
// pointers refer to the parsed request and hold only while the command runs, so nothing may keep
// them beyond it.
int32_t registerPackage(YraTaskManager& m, const Value& data, Members& reply, PackageOperation operation)
    OXA_REQUIRES(g_engineLock) {
  TejZoviDownloadParam p{};
  p.userId = i32(data, "user_id");
  p.entitlementType = i32(data, "entitlement_type");
  p.id = text(data, "id");
  p.contentUrl = text(data, "content_url");
  p.contentName = text(data, "content_name");
  p.iconPath = text(data, "icon_path");
  p.skuId = text(data, "sku_id");
  // Read as a signed number and then cast, which keeps the 32 bits: -1 becomes 4294967295.
  p.option = static_cast<uint32_t>(i32(data, "option"));
  p.trovexScenarioId = text(data, "trovex_scenario_id");
  int32_t taskId = -1;
  const int32_t r = (m.*operation)(p, taskId);
  // The id is written whatever the result is. When the operation fails without setting it, the
  // reply carries "task_id": -1 next to the error code.
  putTaskId(reply, taskId);
  return r;
}

int32_t registerJson_registerTaskGame(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  return registerPackage(m, data, reply, &YraTaskManager::registerDownloadPkg);
}

int32_t registerJson_registerTaskByStorage(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  return registerPackage(m, data, reply, &YraTaskManager::registerCopyPkgFromStorage);
}

int32_t registerJson_registerTaskGameAc(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  return registerPackage(m, data, reply, &YraTaskManager::registerDownloadGameAc);
}

// The reserved commands: not supported here.
int32_t notSupported(YraTaskManager&, const Value&, Members&) { return result::kNotSupported; }
// These names keep their entries in the command table, so a caller gets kNotSupported for them,
// while an id that is not in the table gives kUnknownCommand.
constexpr Handler registerJson_registerTaskMediaContent = notSupported;
constexpr Handler registerJson_updateDlList = notSupported;
constexpr Handler registerJson_registerEventCallback = notSupported;
constexpr Handler registerJson_unregisterEventCallback = notSupported;
constexpr Handler registerJson_queryTaskBySkuId = notSupported;
constexpr Handler registerJson_isUploadFullQueue = notSupported;
constexpr Handler registerJson_registerUploadEventCallback = notSupported;
constexpr Handler registerJson_unregisterUploadEventCallback = notSupported;

int32_t registerJson_registerTaskXub(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  // The record starts zeroed, so fields not set below stay 0. It is allocated before the members
  // are checked, so a full heap is reported ahead of a missing member.
  HeapRecords<TejZoviDownloadXubParam> record(1);
  if (record.failed()) return result::kNoAllocator;
  // These three have to be in the request; the other members are read without such a test.
  if (!present(data, "sub_type") || !present(data, "source_type") || !present(data, "total_size")) {
    return result::kInvalidArgument;
  }
  TejZoviDownloadXubParam& p = record[0];
  p.iconPath = text(data, "icon_path");
  p.title = text(data, "title");
  p.subType = u32(data, "sub_type");
  p.sourceType = u32(data, "source_type");
  p.totalSize = u64(data, "total_size");
  p.option = i32(data, "option");
  const Array& items = list(data, "items");
  // p.items will point into this array, so it has to stay alive until registerXub returns. It is
  // declared in the function's own scope for that and is freed on the way out.
  HeapRecords<TejZoviDownloadItemParam> entries(items.size());
  if (entries.failed()) return result::kNoAllocator;
  p.items = entries.get();
  uint32_t n = 0;
  for (const Value& item : items) {
    // One null element rejects the whole request. Nothing has been registered at this point, so
    // there is nothing to undo.
    if (isNull(item)) return result::kInvalidArgument;
    TejZoviDownloadItemParam& e = entries[n++];
    e.source = text(item, "url");
    e.savePath = text(item, "save_path");
    e.size = u64(item, "size");
    e.version = u32(item, "version");
    e.sdkVersion = u32(item, "sdk_version");
  }
  // Equals the list's length here, because the loop leaves early on a null element and otherwise
  // counts each entry once.
  p.itemCount = n;
  int32_t taskId = -1;
  const int32_t r = m.registerXub(p, taskId);
  putTaskId(reply, taskId);
  return r;
}

// Reads nothing from the request: the operation gets an all-zero parameter record, and its result
// and the task id go into the reply like those of the other registrations.
int32_t registerJson_registerTaskGamePatch(YraTaskManager& m, const Value&, Members& reply) OXA_REQUIRES(g_engineLock) {
  const TejZoviDownloadPatchParam p{};
  int32_t taskId = -1;
  const int32_t r = m.registerDownloadGamePatch(p, taskId);
  putTaskId(reply, taskId);
  return r;
}

// Built like the xub registration above, with a zeroed record and an item array that live until
// the call returns, but the member it insists on is "user_id" and not "total_size".
int32_t registerJson_registerUpload(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  HeapRecords<TejZoviUploadParam> record(1);
  if (record.failed()) return result::kNoAllocator;
  if (!present(data, "sub_type") || !present(data, "service_type") || !present(data, "user_id")) {
    return result::kInvalidArgument;
  }
  TejZoviUploadParam& p = record[0];
  p.subType = u32(data, "sub_type");
  p.serviceType = u32(data, "service_type");
  p.totalSize = u64(data, "total_size");
  p.iconPath = text(data, "icon_path");
  p.title = text(data, "title");
  p.userId = i32(data, "user_id");
  p.metadataPath = text(data, "metadata_path");
  p.mimeType = text(data, "mime_type");
  p.option = i32(data, "option");
  const Array& items = list(data, "items");
  HeapRecords<TejZoviUploadItem> entries(items.size());
  if (entries.failed()) return result::kNoAllocator;
  p.items = entries.get();
  // Set before the loop fills the entries. That is harmless because a null element returns before
  // registerUpload can see a partly filled array.
  p.itemCount = static_cast<uint32_t>(items.size());
  uint32_t n = 0;
  for (const Value& item : items) {
    if (isNull(item)) return result::kInvalidArgument;
    TejZoviUploadItem& e = entries[n++];
    e.path = text(item, "path");
    e.size = u64(item, "size");
  }
  int32_t taskId = -1;
  const int32_t r = m.registerUpload(p, taskId);
  putTaskId(reply, taskId);
  return r;
}

// ---- task control ----

template <int32_t (YraTaskManager::*Operation)(int32_t)>
int32_t byTaskId(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  // The operation is a template argument and not a run-time one, so each instantiation is a plain
  // function that fits the Handler type and can stand in the table.
  return (m.*Operation)(i32(data, "task_id"));
}

template <int32_t (YraTaskManager::*Operation)()>
int32_t withoutArguments(YraTaskManager& m, const Value&, Members&) OXA_REQUIRES(g_engineLock) {
  // The request's "data" is ignored, but run() still demands that it is there: a command without
  // arguments must send at least an empty object.
  return (m.*Operation)();
}

constexpr Handler registerJson_unregisterDownloadTask = byTaskId<&YraTaskManager::unregisterDownloadTask>;
constexpr Handler registerJson_startDownloadTask = byTaskId<&YraTaskManager::startDownloadTask>;
// The plain "All" names mean downloads only: they are bound to the download operations, and
// uploads have their own pair below.
constexpr Handler registerJson_startTaskAll = withoutArguments<&YraTaskManager::startAllDownloadTask>;
constexpr Handler registerJson_stopDownloadTask = byTaskId<&YraTaskManager::stopDownloadTask>;
constexpr Handler registerJson_stopTaskAll = withoutArguments<&YraTaskManager::stopAllDownloadTask>;
constexpr Handler registerJson_unregisterUploadTask = byTaskId<&YraTaskManager::unregisterUploadTask>;
constexpr Handler registerJson_startUploadTask = byTaskId<&YraTaskManager::startUploadTask>;
constexpr Handler registerJson_startUploadAll = withoutArguments<&YraTaskManager::startAllUploadTask>;
constexpr Handler registerJson_stopUploadTask = byTaskId<&YraTaskManager::stopUploadTask>;
constexpr Handler registerJson_stopUploadAll = withoutArguments<&YraTaskManager::stopAllUploadTask>;
constexpr Handler registerJson_troVexClose = byTaskId<&YraTaskManager::troVexClose>;

int32_t registerJson_unregisterDownloadTaskAll(YraTaskManager& m, const Value&, Members&) OXA_REQUIRES(g_engineLock) {
  // This operation takes a parameter pointer, so withoutArguments cannot wrap it. Null is passed,
  // and nothing in the request can narrow the call.
  return m.unregisterAllDownloadTask(nullptr);
}

int32_t registerJson_changeTaskPriority(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  // No priority value is read from the request; the only change on offer is to move the given task
  // to the highest priority.
  return m.setHighestPriority(i32(data, "task_id"));
}

int32_t registerJson_unregisterUploadTaskAll(YraTaskManager& m, const Value& data, Members&)
    OXA_REQUIRES(g_engineLock) {
  if (!present(data, "user_id")) return result::kTrovexInvalidArgument;
  return m.unregisterAllUploadTask(i32(data, "user_id"));
}

// ---- download and upload queries ----

int32_t registerJson_getProgress(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  // Serves both the download command 0x4000010C and the upload command 0x40000208; the task id
  // alone selects the task.
  TejZoviTaskProgress p{};
  const int32_t r = m.getProgress(i32(data, "task_id"), p);
  if (r < 0) return r;
  YraTaskJsonFacade::createResponse_getProgress(dataOf(reply), p);
  return 0;
}

using QueryOperation = int32_t (YraTaskManager::*)(uint32_t, uint32_t, TejZoviQueryTaskResult*, uint32_t&,
                                                   TejZoviTaskSubType, TejZoviTaskSortOrder, TejZoviTaskFilter) const;

// Shared by the download and upload queries, which differ only in the member function passed in.
// The record array lives just for the call, and the reply gets its own copy of each row.
int32_t queryTasks(YraTaskManager& m, const Value& data, Members& reply, QueryOperation operation)
    OXA_REQUIRES(g_engineLock) {
  const uint32_t offset = u32(data, "offset");
  uint32_t limit = u32(data, "limit");
  const uint32_t subType = u32(data, "sub_type");
  const uint32_t order = u32(data, "sort_order");
  const uint32_t filter = u32(data, "filter");
  // A limit of 0 means the full page and a limit above the page is refused: 0 gives 128 rows, 50
  // gives 50, and 129 returns kInvalidArgument. The order of the two tests does not matter, but
  // both must precede the allocation.
  if (limit > kQueryRows) return result::kInvalidArgument;
  if (limit == 0) limit = kQueryRows;
  HeapRecords<TejZoviQueryTaskResult> rows(limit);
  if (rows.failed()) return result::kNoAllocator;
  uint32_t count = 0;
  const int32_t r = (m.*operation)(offset, limit, rows.get(), count, subType, order, filter);
  if (r < 0) return r;
  Array& tasks = putArray(dataOf(reply), "tasks");
  // The second bound keeps the reads inside the array even if the operation reports more matches
  // than the limit it was given.
  for (uint32_t i = 0; i < count && i < limit; ++i) {
    Members& row = pushObject(tasks);
    putSignExtended(row, "task_id", rows[i].taskId);
    // The row's param is converted by cnvParam2Val and is not written as stored, so it must not be
    // swapped for the raw field.
    putUInt(row, "param", YraTaskParamCnv::cnvParam2Val(rows[i].param));
  }
  return r;
}

int32_t registerJson_queryTask(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  return queryTasks(m, data, reply, &YraTaskManager::downloadQueryTask);
}

int32_t registerJson_queryUploadTask(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  return queryTasks(m, data, reply, &YraTaskManager::uploadQueryTask);
}

template <class Info>
void putInfo(Members& data, const Info& info) {
  // Works for both info records because each has title and iconPath as character arrays; putField
  // needs their size and would not accept plain pointers.
  putField(data, "content_title", info.title);
  putField(data, "icon_path", info.iconPath);
  putUInt(data, "notification_utc_tick", info.notificationTick);
}

int32_t registerJson_getTaskInfo(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  TejZoviDownloadTaskInfo info{};
  const int32_t r = m.getTaskInfo(i32(data, "task_id"), info);
  if (r < 0) return r;
  // Nothing is added to the reply before the lookup has succeeded, so a failed query carries only
  // the code and the fixed texts.
  putInfo(dataOf(reply), info);
  return 0;
}

int32_t registerJson_getUploadTaskInfo(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  TejZoviUploadTaskInfo info{};
  const int32_t r = m.getTaskUploadInfo(i32(data, "task_id"), info);
  if (r < 0) return r;
  Members& out = dataOf(reply);
  putInfo(out, info);
  putField(out, "uploaded_url", info.uploadedUrl);
  putUInt(out, "service_type", static_cast<uint32_t>(info.serviceType));
  return 0;
}

int32_t registerJson_isFullQueue(YraTaskManager& m, const Value&, Members& reply) OXA_REQUIRES(g_engineLock) {
  // Written as the number 1 or 0 and not as a JSON boolean, unlike "is_paused"; clients that
  // compare types depend on the difference.
  putInt(dataOf(reply), "is_full", m.isFullBgdlQueue() ? 1 : 0);
  return 0;
}

int32_t registerJson_findTaskByContentId(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  // The pointer is borrowed from the manager. It is read only inside this handler, under the
  // engine lock, and must not be kept after that.
  YraTask* task = nullptr;
  if (!m.findDownloadTaskByContentId(text(data, "content_id"), u32(data, "sub_type"), task)) {
    return result::kTaskNotFound;
  }
  putTaskId(reply, task->getTaskId());
  return 0;
}

// Compares the caller's sequence number with the current one. With 5 given and 7 current the reply
// is seqno 7 and updated 1; sending 7 next time gives updated 0. The test is for inequality, so it
// also works after the counter wraps.
void putSeqno(Members& reply, uint32_t given, uint32_t current) {
  Members& out = dataOf(reply);
  putUInt(out, "seqno", current);
  putInt(out, "updated", given != current ? 1 : 0);
}

int32_t registerJson_isDownloadTaskListUpdated(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  putSeqno(reply, u32(data, "seqno"), m.getDownloadSeqnoUpdated());
  return 0;
}

int32_t registerJson_isUploadTaskListUpdated(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  putSeqno(reply, u32(data, "seqno"), m.getUploadSeqnoUpdated());
  return 0;
}

// ---- progressive install ----

int32_t registerJson_troVexOpen(YraTaskManager& m, const Value&, Members& reply) OXA_REQUIRES(g_engineLock) {
  yrastring contentId;
  // The content id comes from the launched application and not from the request, so a client
  // cannot open another title through this command.
  const int32_t launched = YraAppUT::GetApplicationLaunchedContentId(contentId);
  if (launched < 0) return launched;
  std::printf("Launched Trovex : CONTENT_ID = [%s]\n", contentId.c_str());
  if (contentId.empty()) {
    contentId = kHostEmulationContentId;
    std::printf("Host Emulation : CONTENT_ID = [%s]\n", contentId.c_str());
  }
  int32_t taskId = -1;
  const int32_t r = m.troVexOpen(taskId, contentId.c_str());
  // The task id is written only on success, whereas the download and upload registrations always
  // write one, -1 included.
  if (r >= 0) putSignExtended(dataOf(reply), "task_id", taskId);
  return r;
}

// Sizes a list for `count` entries: false when the engine heap cannot hold them.
template <class List>
bool sized(List& out, size_t count) {
  try {
    // Reserving up front gathers the allocation failures in one place, where they become
    // kTrovexNoAllocator in the callers. Thrown later, they would reach registerJson and end the
    // command without a reply text.
    out.reserve(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// "chunk_ids": an array of objects with "chunk_id"; a null element gives nullResult.
int32_t chunkIds(const Value& data, YraTrovexChunkIdList& out, int32_t nullResult) {
  // Order and duplicates are kept as sent. That matters for the locus query, whose answers are
  // matched to the ids by position alone.
  const Array& ids = list(data, "chunk_ids");
  if (!sized(out, ids.size())) return result::kTrovexNoAllocator;
  for (const Value& e : ids) {
    // The caller picks this code: the locus query uses kTrovexInvalidArgument, while prefetch,
    // time estimate and progress use kTrovexInternal.
    if (isNull(e)) return nullResult;
    out.push_back(YraJsonUT::ToUInteger16(arg(e, "chunk_id")));
  }
  return 0;
}

int32_t registerJson_troVexGetLocus(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  YraTrovexChunkIdList ids;
  int32_t r = chunkIds(data, ids, result::kTrovexInvalidArgument);
  if (r != 0) return r;
  YraTrovexLocusList loci;
  r = m.troVexGetLocus(i32(data, "task_id"), ids, loci);
  if (r < 0) return r;
  Array& out = putArray(dataOf(reply), "locuses");
  // The n-th locus belongs to the n-th chunk id of the request; the reply does not repeat the ids.
  // Stopping at the shorter list avoids reading past either one.
  for (size_t i = 0; i < ids.size() && i < loci.size(); ++i) putSignExtended(pushObject(out), "locus", loci[i]);
  return r;
}

int32_t registerJson_troVexSetToDoList(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  const Array& todos = list(data, "todos");
  YraTrovexToDoList entries;
  if (!sized(entries, todos.size())) return result::kTrovexNoAllocator;
  for (const Value& e : todos) {
    if (isNull(e)) return result::kTrovexInvalidArgument;
    // One entry is packed into the low 32 bits: chunk id in bits 0-15, locus in 16-23, pad in
    // 24-31. The value 131077 (0x00020005) gives chunk 5, locus 2, pad 0. Bits above 31 are
    // dropped.
    const uint32_t word = static_cast<uint32_t>(u64(e, "todo"));
    // The locus is signed, so its byte 0xFF reads as -1. The casts are needed because brace
    // initialisation refuses narrowing conversions.
    entries.push_back(TejTrovexToDo{static_cast<uint16_t>(word & 0xFFFF), static_cast<int8_t>((word >> 16) & 0xFF),
                                    static_cast<uint8_t>(word >> 24)});
  }
  return m.troVexSetToDoList(i32(data, "task_id"), entries);
}

int32_t registerJson_troVexGetToDoList(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  YraTrovexToDoList entries;
  const int32_t r = m.troVexGetToDoList(i32(data, "task_id"), entries, u32(data, "num_of_entries"));
  if (r < 0) return r;
  Members& out = dataOf(reply);
  Array& todos = putArray(out, "todos");
  for (const TejTrovexToDo& e : entries) {
    // The reverse of the unpacking in registerJson_troVexSetToDoList. The locus is cast to uint8_t
    // first; otherwise -1 would spread ones over the pad byte. Chunk 5 with locus -1 and pad 0
    // gives 0x00FF0005, or 16711685.
    const uint32_t word = e.chunkId | static_cast<uint32_t>(static_cast<uint8_t>(e.locus)) << 16 |
                          static_cast<uint32_t>(e.pad) << 24;
    putInt(pushObject(todos), "todo", word);
  }
  // This is the number of entries in this reply, which need not equal the "num_of_entries" that
  // the request asked for.
  putUInt(out, "num_of_entries", entries.size());
  return r;
}

int32_t registerJson_troVexPrefetch(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  YraTrovexChunkIdList ids;
  const int32_t r = chunkIds(data, ids, result::kTrovexInternal);
  if (r != 0) return r;
  // The minimum locus is converted to a signed 8-bit number, the same width as the locus in a
  // to-do entry.
  return m.troVexPrefetch(i32(data, "task_id"), ids, YraJsonUT::ToInteger8(arg(data, "minimum_locus")));
}

int32_t registerJson_troVexGetEta(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  YraTrovexChunkIdList ids;
  int32_t r = chunkIds(data, ids, result::kTrovexInternal);
  if (r != 0) return r;
  int64_t seconds = 0;
  r = m.troVexGetEta(i32(data, "task_id"), ids, seconds);
  if (r < 0) return r;
  // The signed seconds are reinterpreted as unsigned, so a negative value such as -1 would be read
  // by the client as 18446744073709551615.
  putUInt(dataOf(reply), "eta", static_cast<unsigned long long>(seconds));
  return r;
}

int32_t registerJson_troVexSetInstallSpeed(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  // The speed is not checked against a range here; the manager's result tells whether it was
  // taken.
  return m.troVexSetInstallSpeed(i32(data, "task_id"), i32(data, "install_speed"));
}

int32_t registerJson_troVexGetInstallSpeed(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  int speed = 0;
  const int32_t r = m.troVexGetInstallSpeed(i32(data, "task_id"), speed);
  if (r < 0) return r;
  putSignExtended(dataOf(reply), "install_speed", speed);
  return r;
}

int32_t registerJson_troVexSetLanguageMask(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  return m.troVexSetLanguageMask(i32(data, "task_id"), u64(data, "language_mask"));
}

int32_t registerJson_troVexGetLanguageMask(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  return valueOfTask<uint64_t>(m, data, reply, &YraTaskManager::troVexGetLanguageMask, "language_mask");
}

int32_t registerJson_troVexRequestNextChunk(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  // The second argument is fixed at null, since the command offers no member for it; only the task
  // id comes from the request.
  return m.troVexRequestNextChunk(i32(data, "task_id"), nullptr);
}

int32_t registerJson_troVexSnapshot(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  // The integer first argument selects the overload that works by task id. The handler for
  // 0x80000312 calls the same name with a title id and gets the other overload.
  return m.troVexSnapshot(i32(data, "task_id"), text(data, "filename"));
}

int32_t registerJson_troVexRevertToInitialState(YraTaskManager& m, const Value& data, Members&)
    OXA_REQUIRES(g_engineLock) {
  return m.troVexRevertToInitialState(text(data, "title_id"), text(data, "scenario_type"));
}

int32_t registerJson_troVexRevertToSnapshot(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  return m.troVexRevertToSnapshot(text(data, "title_id"), text(data, "filename"));
}

int32_t registerJson_troVexSuspend(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  return m.troVexSuspend(text(data, "title_id"));
}

int32_t registerJson_troVexResume(YraTaskManager& m, const Value& data, Members&) OXA_REQUIRES(g_engineLock) {
  return m.troVexResume(text(data, "title_id"));
}

int32_t registerJson_troVexIsPaused(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  bool paused = false;
  // The reply calls the state "is_paused", while the manager calls it suspended; it is the state
  // that the suspend and resume commands above act on.
  const int32_t r = m.troVexIsSuspended(text(data, "title_id"), paused);
  if (r < 0) return r;
  putBool(dataOf(reply), "is_paused", paused);
  return 0;
}

int32_t registerJson_troVexSnapshotByTitleId(YraTaskManager& m, const Value& data, Members&)
    OXA_REQUIRES(g_engineLock) {
  // A text first argument selects the overload by title id, so this command needs no task id.
  return m.troVexSnapshot(text(data, "title_id"), text(data, "filename"));
}

int32_t registerJson_troVexRevertToFullState(YraTaskManager& m, const Value& data, Members&)
    OXA_REQUIRES(g_engineLock) {
  return m.troVexRevertToFullState(text(data, "title_id"), text(data, "scenario_type"), u64(data, "language_mask"));
}

int32_t registerJson_troVexGetProgress(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  YraTrovexChunkIdList ids;
  int32_t r = chunkIds(data, ids, result::kTrovexInternal);
  if (r != 0) return r;
  TejTrovexProgress progress{};
  r = m.troVexGetProgress(i32(data, "task_id"), ids, progress);
  if (r < 0) return r;
  Members& out = dataOf(reply);
  // Both sizes are totals for the whole list of chunk ids in the request; there is no breakdown
  // per chunk.
  putUInt(out, "progress_size", progress.progressSize);
  putUInt(out, "total_size", progress.totalSize);
  return r;
}

// ---- task information ----

int32_t registerJson_getTaskInfoValueInt(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  long long value = 0;
  const auto valueId = static_cast<TejZoviTaskInfoValueId>(u32(data, "value_id"));
  // The index is fixed at 0, so for a value that has several entries only the first can be read
  // through this command. The value id is cast without a range test and left to the manager to
  // judge.
  const int32_t r = m.getTaskInfoValueInt(i32(data, "task_id"), valueId, value, 0);
  if (r < 0) return r;
  putInt(dataOf(reply), "value", value);
  return r;
}

int32_t registerJson_getTaskInfoValueString(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  yrastring value;
  const auto valueId = static_cast<TejZoviTaskInfoValueId>(u32(data, "value_id"));
  const int32_t r = m.getTaskInfoValueString(i32(data, "task_id"), valueId, value, 0);
  if (r < 0) return r;
  // data() and size() are used and not c_str(), so the text is written at its full length.
  putText(dataOf(reply), "value", value.data(), value.size());
  return r;
}

int32_t registerJson_getTaskParam(YraTaskManager& m, const Value& data, Members& reply) OXA_REQUIRES(g_engineLock) {
  return valueOfTask<TejZoviTaskParam>(m, data, reply, &YraTaskManager::getTaskParam, "param");
}

int32_t registerJson_getTaskProgressByContentId(YraTaskManager& m, const Value& data, Members& reply)
    OXA_REQUIRES(g_engineLock) {
  const char* contentId = text(data, "content_id");
  TejZoviTaskProgress p{};
  int32_t r = 0;
  // The same content id can be asked about as a download or as a progressive install, so the
  // request must say which; other task types are refused before the manager is asked.
  switch (u32(data, "task_type")) {
    case task_param::kDownload: r = m.getDownloadProgress(contentId, p); break;
    case task_param::kTrovex: r = m.getTrovexProgress(contentId, p); break;
    default: return result::kInvalidArgument;
  }
  if (r < 0) return r;
  // Uses the same writer as registerJson_getProgress, so both commands reply with the same
  // members.
  YraTaskJsonFacade::createResponse_getProgress(dataOf(reply), p);
  return 0;
}

// One notification event with what the task still tells about itself.
void putEvent(Array& items, const YraHistoryEvent& event) {
  // The item is pushed before the lookups, so each event yields one entry even when the lookups
  // about its task fail.
  Members& item = pushObject(items);
  if (event.itemType == task_param::kUpload) {
    putText(item, "item_type", "UPLOAD");
    putText(item, "setting_target", "UPLOAD");
    TejZoviUploadTaskInfo info{};
    // A failed lookup is not an error: title and icon are left out, while the item type, known
    // from the event itself, stays.
    if (YraTaskManager::get_upload_info(event.taskId, info) == 0) {
      putField(item, "title", info.title);
      putField(item, "icon_path", info.iconPath);
    }
  } else if (event.itemType == task_param::kDownload) {
    putText(item, "item_type", "DOWNLOAD");
    putText(item, "setting_target", "DOWNLOAD");
    TejZoviDownloadTaskInfo info{};
    if (YraTaskManager::get_download_info(event.taskId, info) == 0) {
      putField(item, "title", info.title);
      putField(item, "icon_path", info.iconPath);
    }
  }
  yrastring titleId;
  if (YraTaskManager::get_task_info_value_string(event.taskId, task_info::kTitleId, titleId, 0) == 0 &&
      !titleId.empty()) {
    putText(item, "title_id", titleId.data(), titleId.size());
  }
  TejZoviTaskProgress progress{};
  // The error code comes from the task's progress as it stands now and not from the event. If the
  // task has gone, the member is absent, which a client must not read as error 0.
  if (YraTaskManager::get_progress(event.taskId, progress) == 0) putInt(item, "error_result", progress.error);
  TejZoviTaskParam word = 0;
  if (YraTaskManager::get_task_param(event.taskId, word) == 0) putInt(item, "sub_type", task_param::subType(word));
  // From here on the values come from the event itself, so these members are present in each item.
  putInt(item, "event_type", event.type);
  putInt(item, "task_id", event.taskId);
  putInt(item, "user_id", event.userId);
  // Bit 0 of the flags asks for a popup and bit 1 marks the event as read: flags 3 sets both,
  // flags 2 gives do_popup false and read_flag true.
  putBool(item, "do_popup", (event.flags & 1) != 0);
  putBool(item, "read_flag", (event.flags & 2) != 0);
  putUInt(item, "utc_tick", event.time);
}

// The queued events are taken from the history manager here and exist nowhere else
// afterwards: once taken, the command reports them and succeeds, even when a task they
// name has gone meanwhile (its event then lacks the members the task would add).
int32_t registerJson_getNotificationEvent(YraTaskManager&, const Value& data, Members& reply) {
  yralist<YraHistoryEvent> events;
  // The limit is cast to unsigned, so -1 becomes 4294967295, which in effect asks for no limit.
  const int32_t r = YraHistoryManager::get_event(events, static_cast<unsigned>(i32(data, "limit")));
  if (r < 0) return r;
  Array& items = putArray(dataOf(reply), "items");
  for (const YraHistoryEvent& event : events) putEvent(items, event);
  return r;
}

// ---- the command table ----

struct Command {
  TejZoviApiId id;
  Handler handler;
};

// The high bit of the further progressive-install commands (next chunk, snapshots,
// reverts, suspension): 0x309 and 0x30C-0x313 with it set.
constexpr TejZoviApiId kTrovexFurther = 0x80000000u;

// The order of the rows has no meaning, but each id must occur once: handlerOf stops at the first
// match, so a second row with the same id would never run. A new progressive-install command may
// also need a place in isTrovexCommand.
const Command kCommands[] = {
    {0x40000100, registerJson_registerTaskGame},
    {0x40000115, registerJson_registerTaskByStorage},
    {0x40000114, registerJson_registerTaskGameAc},
    {0x40000101, registerJson_registerTaskMediaContent},
    {0x40000102, registerJson_registerTaskXub},
    {0x40000103, registerJson_registerTaskGamePatch},
    {0x40000104, notSupported},  // reserved registration command
    {0x40000105, registerJson_unregisterDownloadTask},
    {0x40000106, registerJson_unregisterDownloadTaskAll},
    {0x40000107, registerJson_updateDlList},
    {0x40000108, registerJson_startDownloadTask},
    {0x40000109, registerJson_startTaskAll},
    {0x4000010A, registerJson_stopDownloadTask},
    {0x4000010B, registerJson_stopTaskAll},
    {0x4000010C, registerJson_getProgress},
    {0x4000010D, registerJson_registerEventCallback},
    {0x4000010E, registerJson_unregisterEventCallback},
    {0x4000010F, registerJson_queryTask},
    {0x40000110, registerJson_queryTaskBySkuId},
    {0x40000111, registerJson_getTaskInfo},
    {0x40000112, registerJson_isFullQueue},
    {0x40000113, registerJson_changeTaskPriority},
    {0x40000116, registerJson_findTaskByContentId},
    {0x40000117, registerJson_isDownloadTaskListUpdated},
    {0x40000200, registerJson_registerUpload},
    {0x40000201, registerJson_unregisterUploadTask},
    {0x40000202, registerJson_unregisterUploadTaskAll},
    {0x40000203, registerJson_startUploadTask},
    {0x40000204, registerJson_startUploadAll},
    {0x40000205, registerJson_stopUploadTask},
    {0x40000206, registerJson_stopUploadAll},
    {0x40000207, registerJson_queryUploadTask},
    {0x40000208, registerJson_getProgress},
    {0x40000209, registerJson_getUploadTaskInfo},
    {0x4000020A, registerJson_isUploadFullQueue},
    {0x4000020B, registerJson_registerUploadEventCallback},
    {0x4000020C, registerJson_unregisterUploadEventCallback},
    {0x4000020D, registerJson_isUploadTaskListUpdated},
    {0x300, registerJson_troVexOpen},
    {0x301, registerJson_troVexClose},
    {0x302, registerJson_troVexGetLocus},
    {0x303, registerJson_troVexSetToDoList},
    {0x304, registerJson_troVexGetToDoList},
    {0x305, registerJson_troVexPrefetch},
    {0x306, registerJson_troVexGetEta},
    {0x307, registerJson_troVexSetInstallSpeed},
    {0x308, registerJson_troVexGetInstallSpeed},
    {0x30A, registerJson_troVexSetLanguageMask},
    {0x30B, registerJson_troVexGetLanguageMask},
    {kTrovexFurther | 0x309, registerJson_troVexRequestNextChunk},
    {kTrovexFurther | 0x30C, registerJson_troVexSnapshot},
    {kTrovexFurther | 0x30D, registerJson_troVexRevertToInitialState},
    {kTrovexFurther | 0x30E, registerJson_troVexRevertToSnapshot},
    {kTrovexFurther | 0x30F, registerJson_troVexSuspend},
    {kTrovexFurther | 0x310, registerJson_troVexResume},
    {kTrovexFurther | 0x311, registerJson_troVexIsPaused},
    {kTrovexFurther | 0x312, registerJson_troVexSnapshotByTitleId},
    {kTrovexFurther | 0x313, registerJson_troVexRevertToFullState},
    {0x314, registerJson_troVexGetProgress},
    {0x40000500, registerJson_getTaskInfoValueInt},
    {0x40000501, registerJson_getTaskInfoValueString},
    {0x40000502, registerJson_getTaskParam},
    {0x40000503, registerJson_getTaskProgressByContentId},
    {0x40000600, registerJson_getNotificationEvent},
};
// Adding or removing a row stops the build until this number is changed with it, which catches a
// row lost by accident.
static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 64);

Handler handlerOf(TejZoviApiId id) {
  for (const Command& c : kCommands) {
    if (c.id == id) return c.handler;
  }
  // Null is a normal answer that run() turns into kUnknownCommand, so callers must test it before
  // calling.
  return nullptr;
}

// Results of these commands are mapped into the progressive-install family.
bool isTrovexCommand(TejZoviApiId id) {
  // The ranges follow the table, gaps included: 0x305 and 0x80000309 are progressive-install
  // commands here, whereas 0x309 without the high bit is not.
  return (id >= 0x300 && id <= 0x308) || id == 0x30A || id == 0x30B || id == (kTrovexFurther | 0x309) ||
         (id >= (kTrovexFurther | 0x30C) && id <= (kTrovexFurther | 0x313));
}

// Parses the request, runs the command and appends the reply; a request that is not
// JSON, or a reply that cannot be written, returns the JSON library's code.
int32_t run(YraTaskManager& m, TejZoviApiId id, const String& request, String& reply) OXA_REQUIRES(g_engineLock) {
  Members members;
  Value root;
  int32_t r = 0;
  // The parser takes a 32-bit length, so a longer request is refused here; the cast below would
  // otherwise cut its size and parse only a part.
  if (request.empty() || request.size() > std::numeric_limits<uint32_t>::max()) {
    r = result::kInvalidArgument;
  } else {
    const int parsed = tej::Json::Parser::parse(root, request.data(), static_cast<uint32_t>(request.size()));
    if (parsed < 0) {
      std::printf("[ZOVI] JSON command 0x%08x: request is not JSON (0x%08x)\n", id, static_cast<uint32_t>(parsed));
      // Returns before a reply is built, so text that cannot be parsed leaves the reply untouched.
      // The other failures, from an empty request to a failing handler, still produce a reply with
      // a "code".
      return parsed;
    }
    const Value& data = root["data"];
    const Handler handler = handlerOf(id);
    // Missing data is tested first, so an unknown command without "data" reports kNoJsonData and
    // not kUnknownCommand.
    if (isNull(data)) {
      r = result::kNoJsonData;
    } else if (handler == nullptr) {
      r = result::kUnknownCommand;
    } else {
      r = handler(m, data, members);
    }
  }
  if (r == result::kNoJsonData || r == result::kUnknownCommand || r == result::kInvalidArgument) {
    std::printf("[ZOVI] JSON command 0x%08x: result 0x%08x\n", id, static_cast<uint32_t>(r));
  }
  // This is the handler's own result. For progressive-install commands registerJson converts the
  // returned value afterwards, so the function's result and "code" in the text can differ.
  putInt(members, "code", r);
  putText(members, "stat", "stat");
  putText(members, "reason", "reason");
  Value top(tej::Json::kValueTypeObject);
  // Swapping moves the members into the top object without copying the tree, and leaves the local
  // map empty.
  top.referObject()->swap(members);
  const int written = top.serialize(reply);
  // A failure to write replaces the handler's result, but the handler has already run: a task it
  // registered or stopped stays so, although the caller sees an error.
  return written < 0 ? written : r;
}

}  // namespace

void YraTaskJsonFacade::createResponse_getProgress(Members& data, const TejZoviTaskProgress& p) {
  // The one status word holds state, run state and subtype; task_param::field takes each out, and
  // the client receives them as three separate numbers.
  putInt(data, "state", task_param::field(p.status, task_param::kStatusStateField));
  putInt(data, "runstate", task_param::field(p.status, task_param::kStatusRunStateField));
  putInt(data, "subtype", task_param::field(p.status, task_param::kStatusSubTypeField));
  putInt(data, "error_result", p.error);
  // The plain names describe the current item and the names ending in "_total" the whole task;
  // "num_index" and "num_total" tell which item of how many it is.
  putUInt(data, "length", p.itemLength);
  putUInt(data, "transferred", p.itemTransferred);
  putUInt(data, "length_total", p.totalLength);
  putUInt(data, "transferred_total", p.totalTransferred);
  putUInt(data, "num_index", p.itemNumber);
  putUInt(data, "num_total", p.itemCount);
  // The seconds' 32 bits: no estimate (-1) reads 4294967295.
  putZeroExtended(data, "rest_sec", p.itemRestSec);
  putZeroExtended(data, "rest_sec_total", p.totalRestSec);
}

int32_t YraTaskJsonFacade::registerJson(YraTaskManager& manager, TejZoviApiId id, const tej::Json::String& request,
                                        tej::Json::String& reply) {
  // The caller's string may already hold text, because the reply is appended. This length lets the
  // handlers below cut off just what the command added.
  const size_t kept = reply.size();
  int32_t r = 0;
  // Memory exhaustion of the JSON library or of the engine heap ends the command with no
  // reply text; every record of the handler is given back on the way out.
  try {
    r = run(manager, id, request, reply);
  } catch (int) {
    // A throw in the middle of serializing can leave half a reply, so it is cut back. The thrown
    // number is not looked at: an int always becomes the library's no-memory code.
    reply.resize(kept);
    r = tej::Json::kErrorNoMemory;
  } catch (const std::bad_alloc&) {
    reply.resize(kept);
    r = result::kNoMemory;
  } catch (const std::length_error&) {
    // A size beyond what a string or list can hold is treated like exhausted memory, so callers
    // have one case to handle.
    reply.resize(kept);
    r = result::kNoMemory;
  }
  // Catches codes that a handler returned as well as those set in the catch blocks above, so both
  // ways of running out of memory leave a line in the log.
  if (r < 0 && (r == tej::Json::kErrorNoMemory || r == result::kNoMemory)) {
    std::printf("[ZOVI] JSON command 0x%08x: out of memory (0x%08x)\n", id, static_cast<uint32_t>(r));
  }
  // The conversion comes last, after the log line, which therefore shows the unconverted code.
  return isTrovexCommand(id) ? YraTaskErrorCnv::convertZoviErrorToTrovexError(r) : r;
}

int32_t YraTaskManager::register_json(TejZoviApiId id, const tej::Json::String& request, tej::Json::String& reply) {
  // Declared outside the locked block because it must outlive it: the tasks collected during the
  // command are finished only after the lock is released.
  YraTaskList removed;
  YraTaskManager* manager = nullptr;
  int32_t r = 0;
  {
    // Holds the engine lock for the command and stops deferring removals at its end.
    struct OXA_SCOPED_CAPABILITY Scope {
      // A reference to the outer variable, so the destructor sees whether an instance was found.
      // On the early return below it is still null, and the destructor only unlocks.
      YraTaskManager*& manager;
      YraTaskList* outer = nullptr;
      explicit Scope(YraTaskManager*& m) OXA_ACQUIRE(g_engineLock) : manager(m) { g_engineLock.Lock(); }
      ~Scope() OXA_RELEASE() {
        // Puts back the previous list, also when an exception leaves the block; otherwise the
        // manager would keep a pointer to a local list that no longer exists. It must happen
        // before the unlock, while the field is still protected.
        if (manager != nullptr) manager->deferredKills_ = outer;
        g_engineLock.Unlock();
      }
    } scope(manager);
    if (m_instance == nullptr) return result::kNotInitialized;
    manager = m_instance;
    // The previous list has to be saved before it is replaced. The engine lock is recursive, so an
    // outer call on the same thread may already be collecting removals, and its list must be back
    // in place afterwards.
    scope.outer = manager->deferredKills_;
    manager->deferredKills_ = &removed;
    r = YraTaskJsonFacade::registerJson(*manager, id, request, reply);
  }
  // Out of every queue now: their workers may take the engine lock while they finish.
  manager->killAll(removed);
  // The result is the command's own; finishing the removed tasks does not change it.
  return r;
}

int32_t YraTaskManager::registerJson(TejZoviApiId id, const tej::Json::String& request, tej::Json::String& reply) {
  // Neither takes the engine lock nor sets up a list for removed tasks: a caller must already hold
  // the lock. Use register_json when it is not held.
  return YraTaskJsonFacade::registerJson(*this, id, request, reply);
}

}  // namespace yra
