// The save-data upload action: one save-data file, with its optional icon, sent to the
// user storage server as the signed request its requester prepared.
#pragma once

#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_http.h"
#include "yra/yra_ut.h"

namespace yra {

class YraActUpSavedata : public YraAct {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr int32_t kIpWaitSeconds = 60;
  static constexpr uint64_t kMinStep = 1048576;
  static constexpr uint64_t kMaxStep = 8388608;
  // Save-data files are uploaded only from below this folder.
  static constexpr const char* kSaveDataRoot = "/user/savedata/";

  struct YraActUploadDataInfo {
    bool hasData = false;
    yrastring dataPath;
    uint64_t dataSize = 0;
    bool hasIcon = false;
    yrastring iconPath;
    uint64_t iconSize = 0;
  };
  struct YraActUpSaveDataMetaInfo {
    yrastring requestXml;
    yrastring signature;
  };

  // The online id of a local user; 0 or a negative code. The process installs the account
  // manager's at its start; without a source the upload fails as not initialised.
  using OnlineIdSource = int32_t (*)(int32_t userId, yrastring& onlineId);
  static void setOnlineIdSource(OnlineIdSource source);
  static OnlineIdSource onlineIdSource();

  explicit YraActUpSavedata(YraTask& task);
  ~YraActUpSavedata() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override {}

  int32_t uploadToSavedata();
  int32_t getMetadata(const char* path, yravector<YraActUpSaveDataMetaInfo>& elements);
  int32_t getTargetSize(YraActUploadDataInfo& info);
  int32_t ubsUpload(const yrastring& onlineId, const YraActUploadDataInfo& info, const YraActUpSaveDataMetaInfo& meta);
  // The bytes between two saves of the phase's progress for a total.
  static uint64_t progressStep(uint64_t total);
  // The icon phase (answers 0 at once without an icon) and the data phase of ubsUpload.
  int32_t thumbnailUbsUpload(int32_t request, const YraActUploadDataInfo& info, uint64_t step);
  int32_t savedataUbsUpload(int32_t request, const YraActUploadDataInfo& info, uint64_t step);
  // The progress step of an upload of the two sizes, as a function of its own; nothing
  // calls it.
  int32_t initProgress(uint64_t dataSize, uint64_t iconSize, uint64_t* step) const;
  int32_t deleteFile() { return result::kInternal; }
  // A phase's progress step as a function of its own (total, transferred, step, last
  // step); the phases keep their progress in sendPhase and nothing calls it.
  int32_t updateProgress(uint64_t, uint64_t, uint64_t, uint64_t*) { return result::kInternal; }

 private:
  int32_t sendPhase(int32_t request, const yrastring& path, uint64_t size, uint64_t total, uint64_t step, bool icon);

  YraHttpClient client_;
  YraBuffer buffer_;
  YraSystemLogger::Bandwidth meter_;
};

}  // namespace yra
