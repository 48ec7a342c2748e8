// The save-data upload action.
#include "yra/yra_act_up_savedata.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "host/path.h"
#include "json/parser.h"
#include "json/value.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_savedata_client.h"
#include "yra/yra_task_path.h"

namespace yra {

namespace {

namespace key = param_key;
using namespace task_param;

constexpr int kModule = 0x1023;
// Largest upload parameter file read whole.
constexpr uint64_t kMaxParamFile = 1048576;

// Null until a source is registered. The pointer is atomic, so it can be set on one thread while
// an upload reads it on another.
std::atomic<YraActUpSavedata::OnlineIdSource> g_onlineId{nullptr};

yrastring toText(const tej::Json::String& s) { return yrastring(s.data(), s.size()); }

// The normalised path when it is absolute and lies below the save-data folder; empty
// otherwise.
yrastring underSaveData(const yrastring& path) {
  std::string normal;
  if (!host::normalizeBelow(std::string_view(path.data(), path.size()), YraActUpSavedata::kSaveDataRoot, normal)) {
    return yrastring();
  }
  return yrastring(normal.data(), normal.size());
}

}  // namespace

void YraActUpSavedata::setOnlineIdSource(OnlineIdSource source) { g_onlineId.store(source); }

YraActUpSavedata::OnlineIdSource YraActUpSavedata::onlineIdSource() { return g_onlineId.load(); }

YraActUpSavedata::YraActUpSavedata(YraTask& task) : YraAct(task), client_(YraHttpClient::CreateParam()) {}

YraActUpSavedata::~YraActUpSavedata() = default;

// One buffer serves both the icon and the save data. It must exist before mainProcess() runs,
// because sendPhase() reads up to kBufferSize bytes straight into it.
int32_t YraActUpSavedata::preProcess() { return buffer_.resize(kBufferSize) < 0 ? result::kNoMemory : 0; }

int32_t YraActUpSavedata::mainProcess() {
  const uint32_t state = task().getRunStatus();
  int32_t rc = 0;
  // kRunUploading is accepted as well as kRunNone, so a task that stopped in mid-upload can run
  // again. It starts from the first byte, as no stored offset is read back.
  if (state == kRunNone || state == kRunUploading) {
    rc = uploadToSavedata();
  } else {
    yraErrorLine(kModule, 59, "\n");
    rc = result::kInternal;
  }
  if (rc < 0) clearRequeue();
  return rc;
}

// One percent of the total, held between kMinStep and kMaxStep: 50000000 bytes give 500000 before
// the limits apply. A total below 100 gives 0, and sendPhase() divides by the step, so kMinStep
// must stay above zero.
uint64_t YraActUpSavedata::progressStep(uint64_t total) { return std::clamp<uint64_t>(total / 100, kMinStep, kMaxStep); }

// The stored parameters and the data path are checked before the wait for the network, so a task
// with bad values fails without waiting.
int32_t YraActUpSavedata::uploadToSavedata() {
  int32_t rc = task().setRunStatus(kRunUploading, nullptr, false, true);
  if (rc < 0) return rc;
  YraActUploadDataInfo info;
  int32_t userId = 0;
  yrastring paramFile;
  {
    // The block ends the extraction before the network wait and the upload, which stores values of
    // its own.
    YraParamExtraction read(task().getTaskId());
    if (read.open() < 0) return result::kParamNotOpen;
    int32_t subType = 0;
    if ((rc = read.get(key::kSubType, subType)) < 0) return rc;
    if ((rc = read.get(key::kUserId, userId)) < 0) return rc;
    if ((rc = read.get(key::package(0, key::kPackageSource), info.dataPath)) < 0) return rc;
    // Registration writes the icon key only when there is an icon: absent means none.
    if ((rc = read.get(key::kIconPath, info.iconPath)) < 0 && rc != result::kParamKeyAbsent) return rc;
    yrastring name;
    if ((rc = read.get(key::kUploadParamFile, name)) < 0) return rc;
    yrastring folder;
    if ((rc = YraTaskPathUtil::GetTaskWorkDirectoryName(task().getTaskId(), folder)) != 0) return rc;
    paramFile = folder + "/" + name;
  }
  // The data path comes from the requester: only a file below the save-data folder goes,
  // or the copy that registration made in the task's own folder.
  yrastring ownCopy;
  if ((rc = YraTaskPathUtil::GetFullPath(task().getTaskId(), "savdata.dat", ownCopy)) != 0) return rc;
  const yrastring dataPath = info.dataPath == ownCopy ? ownCopy : underSaveData(info.dataPath);
  if (dataPath.empty()) {
    yraErrorLine(kModule, 60, "save-data path outside the save-data folder\n");
    return result::kInvalidArgument;
  }
  // The checked path replaces the requested one, so the file that is measured and sent is the one
  // that was checked.
  info.dataPath = dataPath;
  if (cancelToken().isCancelled()) return result::kCanceled;
  rc = util::YraNetCheck::waitIpObtained(&cancelToken(), kIpWaitSeconds);
  if (rc < 0) return rc;
  yrastring onlineId;
  // The pointer is loaded once into a local, so the null test and the call use the same value even
  // if the source is changed in between.
  const OnlineIdSource source = onlineIdSource();
  rc = source == nullptr ? result::kNotInitialized : source(userId, onlineId);
  if (rc < 0) return rc;
  yravector<YraActUpSaveDataMetaInfo> meta;
  if ((rc = getMetadata(paramFile.c_str(), meta)) < 0) return rc;
  // getMetadata() returns 0 with no elements when "meta" is not an array or is an empty one; that
  // case becomes an error here.
  if (meta.empty()) {
    yraErrorLine(kModule, 61, "no request in the upload parameters\n");
    return result::kInvalidArgument;
  }
  if ((rc = getTargetSize(info)) < 0) return rc;
  // The first request alone is sent; further elements are not used.
  if ((rc = ubsUpload(onlineId, info, meta.front())) < 0) return rc;
  rc = task().setRunStatus(kRunDone, nullptr, false, true);
  return rc < 0 ? rc : 0;
}

int32_t YraActUpSavedata::getMetadata(const char* path, yravector<YraActUpSaveDataMetaInfo>& elements) {
  uint64_t size = 0;
  if (YraFileUT::GetFileLength(path, size) < 0) return result::kInternal;
  // The limit is tested before the file is read into memory: 1048576 bytes pass, 1048577 are
  // refused.
  if (size > kMaxParamFile) return result::kInvalidArgument;
  YraFileEx file;
  int32_t rc = file.Open(path, O_RDONLY, 0770);
  if (rc < 0) return rc;
  try {
    std::string text;
    if ((rc = file.ReadExactly(size, text)) < 0) return rc;
    tej::Json::Value root;
    rc = tej::Json::Parser::parse(root, text.data(), static_cast<uint32_t>(text.size()));
    if (rc < 0) return rc;
    const tej::Json::Value& list = root["meta"];
    if (list.getType() != tej::Json::kValueTypeArray) return 0;
    yravector<YraActUpSaveDataMetaInfo> out;
    for (const tej::Json::Value& entry : list.getArray()) {
      // One null entry refuses the whole list, even when the entries before it were read.
      if (entry.getType() == tej::Json::kValueTypeNull) return result::kInvalidArgument;
      YraActUpSaveDataMetaInfo e;
      e.requestXml = toText(entry["request_xml"].getString());
      e.signature = toText(entry["signature"].getString());
      out.push_back(std::move(e));
    }
    // The caller's vector is replaced only here, so a failure in the loop leaves it as it was.
    elements.swap(out);
    return 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return result::kNoMemory;
  }
}

int32_t YraActUpSavedata::getTargetSize(YraActUploadDataInfo& info) {
  uint64_t size = 0;
  if (!YraFileUT::IsFileExists(info.dataPath.c_str()) || YraFileUT::GetFileLength(info.dataPath.c_str(), size) < 0) {
    return result::kNotRegularFile;
  }
  // An empty save-data file is an error, while an empty icon merely counts as no icon.
  if (size == 0) return result::kReadEnd;
  info.hasData = true;
  info.dataSize = size;
  uint64_t icon = 0;
  // A missing, unreadable or empty icon does not fail the upload. Its size is then set to 0, so
  // the total and the sizes announced to the server leave it out.
  info.hasIcon = !info.iconPath.empty() && YraFileUT::IsFileExists(info.iconPath.c_str()) &&
                 YraFileUT::GetFileLength(info.iconPath.c_str(), icon) >= 0 && icon > 0;
  info.iconSize = info.hasIcon ? icon : 0;
  return 0;
}

int32_t YraActUpSavedata::ubsUpload(const yrastring& onlineId, const YraActUploadDataInfo& info,
                                    const YraActUpSaveDataMetaInfo& meta) {
  // An icon of 20000 bytes and save data of 980000 give a total of 1000000 and a step of 10000
  // before the limits.
  const uint64_t total = info.dataSize + info.iconSize;
  const uint64_t step = progressStep(total);
  YraTaskProgressEx progress;
  progress.totalLength = total;
  progress.itemLength = total;
  progress.count = 1;
  transferStarted(progress);
  // The client is started before its first use.
  int32_t rc = tejNetHttpXmlAppEnsureStarted();
  if (rc < 0) return rc;
  const int32_t request = tejNetHttpXmlCreateTransaction(onlineId.c_str());
  if (request < 0) return request;
  // Once the transaction exists, failures are carried in rc instead of being returned, so control
  // reaches the delete call at the end. Both sizes are announced here, and sendPhase() has to
  // deliver exactly these amounts.
  rc = tejNetHttpXmlUbsSetSaveDataBySignedRequest(request, meta.requestXml.c_str(), meta.signature.c_str(),
                                                  info.iconSize, info.dataSize);
  if (rc >= 0) {
    meter_.StartLog();
    // The icon goes before the save data, and a failed icon keeps the data from being sent. The
    // meter is stopped in either case.
    rc = thumbnailUbsUpload(request, info, step);
    if (rc >= 0) rc = savedataUbsUpload(request, info, step);
    meter_.EndLog();
  }
  if (rc >= 0) {
    // Done only when the server accepted the upload.
    int32_t status = 0;
    rc = tejNetHttpXmlUbsReceiveResult(request, &status);
    if (rc < 0) yraErrorLine(kModule, 62, "upload answered %d\n", status);
  }
  if (rc >= 0) {
    const int32_t kbps = static_cast<int32_t>(meter_.GetKbps());
    YraSystemLogger::ReportBandwidthUploadData(kbps, static_cast<int32_t>(kSubSavedata), 0);
    std::printf("averageRate : %d Kbps\n", kbps);
    // The full total is stored last because sendPhase() counts per file and stores at step
    // boundaries, so its last value can fall short of the total.
    rc = setValue(key::package(0, key::kPackageTransferred), static_cast<unsigned long long>(total));
    if (rc >= 0) rc = setValue(key::kTransferred, static_cast<unsigned long long>(total));
  }
  // A cancelled upload is aborted before the transaction is deleted; other failures delete it
  // without an abort.
  if (rc == result::kCanceled) tejNetHttpXmlAbortTransaction(request);
  tejNetHttpXmlDeleteTransaction(request);
  return rc < 0 ? rc : 0;
}

int32_t YraActUpSavedata::thumbnailUbsUpload(int32_t request, const YraActUploadDataInfo& info, uint64_t step) {
  // Having no icon counts as success, so the save data still follows.
  if (!info.hasIcon) return 0;
  return sendPhase(request, info.iconPath, info.iconSize, info.dataSize + info.iconSize, step, true);
}

int32_t YraActUpSavedata::savedataUbsUpload(int32_t request, const YraActUploadDataInfo& info, uint64_t step) {
  return sendPhase(request, info.dataPath, info.dataSize, info.dataSize + info.iconSize, step, false);
}

int32_t YraActUpSavedata::initProgress(uint64_t dataSize, uint64_t iconSize, uint64_t* step) const {
  if (step == nullptr) return result::kInvalidArgument;
  *step = progressStep(dataSize + iconSize);
  return 0;
}

int32_t YraActUpSavedata::sendPhase(int32_t request, const yrastring& path, uint64_t size, uint64_t total,
                                    uint64_t step, bool icon) {
  YraFileEx file;
  if (file.Open(path.c_str(), O_RDONLY, 0) < 0) return result::kReadEnd;
  uint64_t sent = 0;
  uint64_t lastStep = 0;
  int32_t rc = 0;
  while (sent < size) {
    // Cancellation is tested before each chunk, so a request to stop waits for the chunk in hand
    // to finish.
    if (cancelToken().isCancelled()) return result::kCanceled;
    // The last chunk is cut to what remains: a file of two and a half buffers goes as two full
    // chunks and one half. kBufferSize must fit an int32_t for the cast below.
    const uint64_t chunk = std::min<uint64_t>(size - sent, kBufferSize);
    uint64_t got = 0;
    // A short read is an error because the server has already been told the full size, for
    // instance when the file shrank after it was measured.
    if (file.Read(buffer_.data(), chunk, &got) < 0 || got < chunk) return result::kReadEnd;
    const int32_t n = static_cast<int32_t>(chunk);
    rc = icon ? tejNetHttpXmlUbsSendIconData(request, buffer_.data(), n)
              : tejNetHttpXmlUbsSendSaveData(request, buffer_.data(), n);
    if (rc < 0) return rc;
    sent += chunk;
    YraTaskProgressEx progress;
    progress.totalLength = total;
    progress.itemLength = total;
    progress.totalTransferred = sent;
    progress.itemTransferred = sent;
    progress.count = 1;
    transferProgressed(progress);
    // Progress is reported for each chunk, but the value is stored only when a new step is
    // reached. With a step of 1000 and chunks of 400, sent values of 400 and 800 store nothing,
    // 1200 stores, 1600 does not and 2000 stores again.
    if (sent / step > lastStep) {
      rc = setValue(key::package(0, key::kPackageTransferred), static_cast<unsigned long long>(sent));
      if (rc < 0) return rc;
      lastStep = sent / step;
    }
    meter_.TransferLog(chunk);
  }
  return rc < 0 ? rc : 0;
}

}  // namespace yra
