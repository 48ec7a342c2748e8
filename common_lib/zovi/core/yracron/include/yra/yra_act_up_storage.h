// The social upload actions: one media file below the user's AV contents uploaded to
// Facebook or posted with a status text to Twitter through the social storage component,
// streamed in 64 KiB pieces with progress reported to the task, the id of the uploaded
// item recorded in the task's parameter store. Both run the same road (storage manager
// bring-up, metadata file, token, content written and closed, tear-down); what differs
// lives in the two action classes.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/abstract_storage.h"
#include "yra/yra_act.h"
#include "yra/yra_buffer.h"
#include "yra/yra_http.h"
#include "yra/yra_qz.h"
#include "yra/yra_ut.h"

namespace yra {

class YraActUpStorage : public YraAct {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr int32_t kIpWaitSeconds = 60;
  static constexpr uint64_t kMinStep = 1048576;
  static constexpr uint64_t kMaxStep = 8388608;
  static constexpr uint32_t kInitializedBit = 1;
  // Media are uploaded only from below this folder ("/av_contents/" names the same one).
  static constexpr const char* kAvContentsRoot = "/user/av_contents/";

  // The members read from an element of the upload metadata file's "meta" array.
  struct YraActUploadMetadata {
    yrastring title;
    yrastring description;
    yrastring privacy;
    yrastring albumId;
  };

  ~YraActUpStorage() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override {}

  // The storage bracket: init, upload, term; a storage exception ends it with a code.
  int32_t runStorage();
  // Storage manager bring-up and tear-down; the state word records what this action did.
  int32_t initAbstractStorage();
  void termAbstractStorage();
  uint32_t stateWord() const { return state_; }
  // Finishes the task without uploading: run state 6, re-queue flag cleared, 0x80990081.
  int32_t deleteFile();
  // The test sequence without network: progress reported in halves, keys 5003, 122 and
  // 307 written, run states 5, 6 and 4.
  int32_t dummySequence();
  int32_t getMetadata(const char* path, yravector<YraActUploadMetadata>& elements);

  // The path to upload from, normalised first so that "." and ".." cannot leave the AV
  // contents folder: below "/user/av_contents/" it is used as it is, below "/av_contents/"
  // it gets "/user" in front; anything else is 0x80990050.
  static int32_t toActualPath(yrastring& path);
  // The bytes between two saves of key 5003 for a file size.
  static uint64_t progressStep(uint64_t size);

 protected:
  // What tells the two services' actions apart.
  struct Profile {
    AbstractStorage::ServiceType service;
    uint32_t loadedBit;
    int errorModule;
    int errorLine;
    bool allMembers;           // title, description, privacy and album id; else description only
    bool metaParseIsBadMeta;   // a metadata file that does not parse is 0x80990058
  };
  // The task's upload as read from its parameter store.
  struct Source {
    int32_t subType = 0;
    yrastring path;
    yrastring name;
    yrastring contentType;
    yrastring metadataPath;
    uint64_t size = 0;
  };

  YraActUpStorage(YraTask& task, const Profile& profile);
  // One upload attempt through the storage component.
  virtual int32_t upload() = 0;
  // Reads the task's keys, checks the file and reads the first metadata element.
  int32_t readSource(Source& source, YraActUploadMetadata& first);
  // A new content in the folder of a storage; record (when given) is set on the storage
  // and the folder first.
  int32_t newContent(const char* storageName, const AbstractStorage::String& folderPath,
                     tejMetadataReaderWriter::Metadata* record, std::shared_ptr<AbstractStorage::Content>& content);
  // Opens the local file and the content, writes the file in pieces and closes the
  // content (a stopped transfer leaves it unfinished); then the keys 5003, 122 and 307.
  int32_t transfer(AbstractStorage::Content& content, const Source& source);

 private:
  int32_t writeAll(AbstractStorage::Content& content, const Source& source);

  Profile profile_;
  YraHttpClient client_;
  YraBuffer buffer_;
  uint32_t state_ = 0;
  YraSystemLogger::Bandwidth meter_;
};

class YraActUpStorageFacebook : public YraActUpStorage {
 public:
  static constexpr uint32_t kLoadedBit = 2;
  // The token service's Facebook access token of a user; 0 or a negative code.
  using TokenSource = int32_t (*)(int32_t userId, yrastring& token, const YraCancel* cancel);
  // Replaces the token service (null: the token service of this system).
  static void setTokenSource(TokenSource source);

  explicit YraActUpStorageFacebook(YraTask& task);
  int32_t uploadToAbsFacebook();
  int32_t getAccessToken(yrastring& token);

 protected:
  int32_t upload() override { return uploadToAbsFacebook(); }
};

class YraActUpStorageTwitter : public YraActUpStorage {
 public:
  static constexpr uint32_t kLoadedBit = 8;
  using YraAuthInfo = YraQzTwAuthInfo;
  // The token service's OAuth 1.0a credentials of a user; 0 or a negative code.
  using TokenSource = int32_t (*)(int32_t userId, YraQzTwAuthInfo& out, const YraCancel* cancel);
  static void setTokenSource(TokenSource source);

  explicit YraActUpStorageTwitter(YraTask& task);
  int32_t uploadToAbsTwitter();
  int32_t getAccessToken(YraAuthInfo& out);

 protected:
  int32_t upload() override { return uploadToAbsTwitter(); }
};

// The action of a social upload kind (kUpStorageFacebook, kUpStorageTwitter), for the
// transfer actions' maker; null for any other kind or when memory runs out.
YraAct* makeUpStorageAct(YraTask& task, YraActKind kind);

}  // namespace yra
