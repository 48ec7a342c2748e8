// The social upload actions.
#include "yra/yra_act_up_storage.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "host/path.h"
#include "json/parser.h"
#include "json/value.h"
#include "storage/metadata.h"
#include "storage/result.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_path.h"

namespace yra {

namespace {

namespace key = param_key;
using namespace task_param;
using AbstractStorage::Item;
using AbstractStorage::StorageManager;
using AbstractStorage::String;

// Uploads one local media file to Facebook or Twitter through the AbstractStorage library and
// records the outcome in the task's stored parameters. mainProcess moves the run state and runs
// the storage work between initAbstractStorage and termAbstractStorage. Each service's method
// reads the source and its JSON metadata with readSource, fetches a token, gets an empty content
// from newContent, fills in its metadata and hands it to transfer. The Profile given by each
// constructor carries what differs between the services in the shared steps. preProcess must have
// sized buffer_ before writeAll reads into it.
constexpr int32_t kOpenWriteCreate = AbstractStorage::kOpenWrite | AbstractStorage::kOpenCreate;  // 0x201
// Largest upload metadata file read whole.
constexpr uint64_t kMaxMetadataFile = 1048576;

// Null means no source is installed, and getAccessToken then asks YraQzUtil. Atomic because a
// source can be installed while an upload on another thread loads it.
std::atomic<YraActUpStorageFacebook::TokenSource> g_fbTokens{nullptr};
std::atomic<YraActUpStorageTwitter::TokenSource> g_twTokens{nullptr};

String toString(const yrastring& s) { return String(s.data(), s.size()); }
// A member that is not a JSON string, such as a number or null, reads as empty text, and the
// upload methods leave empty title, description and privacy out of the record.
yrastring toText(const tej::Json::Value& v) {
  if (v.getType() != tej::Json::kValueTypeString) return yrastring();
  const tej::Json::String& s = v.getString();
  return yrastring(s.data(), s.size());
}

// The text after the last "/" of a path.
yrastring lastComponent(const yrastring& path) {
  // "/a/b.jpg" gives "b.jpg", a text without a slash is returned whole, and one ending in a slash
  // gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == yrastring::npos ? path : path.substr(slash + 1);
}

void setText(tejMetadataReaderWriter::Metadata& record, const char* name, const yrastring& value) {
  Item::set_meta(record, name, toString(value));
}

// An upload has exactly one item, so the item figures and the totals are the same: size 1000 with
// 250 done fills both pairs with 1000 and 250, at index 0 of 1.
YraTaskProgressEx progressOf(uint64_t size, uint64_t done) {
  YraTaskProgressEx p;
  p.itemLength = size;
  p.itemTransferred = done;
  p.totalLength = size;
  p.totalTransferred = done;
  p.index = 0;
  p.count = 1;
  return p;
}

}  // namespace

// ---- shared road ----

YraActUpStorage::YraActUpStorage(YraTask& task, const Profile& profile)
    : YraAct(task), profile_(profile), client_(YraHttpClient::CreateParam()) {}

YraActUpStorage::~YraActUpStorage() = default;

// Sizes the buffer that writeAll fills chunk by chunk. When that fails the re-queue flag is
// cleared, so the flag does not ask for another attempt.
int32_t YraActUpStorage::preProcess() {
  if (buffer_.resize(kBufferSize) < 0) {
    clearRequeue();
    return result::kNoMemory;
  }
  return 0;
}

// One percent of the size, held between kMinStep and kMaxStep. It sets how often writeAll stores
// the transferred count. writeAll divides by the result, so kMinStep has to stay above zero: a
// size below 100 gives 0 before the clamp.
uint64_t YraActUpStorage::progressStep(uint64_t size) { return std::clamp<uint64_t>(size / 100, kMinStep, kMaxStep); }

// Rewrites the path in place to its normalized form below kAvContentsRoot, or refuses it and
// leaves the text as it was. Relative and empty paths are refused.
int32_t YraActUpStorage::toActualPath(yrastring& path) {
  const std::string_view view(path.data(), path.size());
  std::string normal;
  // The "/av_contents/" form is the same folder seen from the user's side.
  if (view.empty() || view[0] != '/' || !host::normalizePath(view, normal)) return result::kUploadPathRefused;
  // A test for the prefix at position 0 only: "/av_contents/photo/a.jpg" becomes
  // "/user/av_contents/photo/a.jpg". It runs on the normalized text, so "." and ".." parts cannot
  // hide the prefix.
  if (normal.rfind("/av_contents/", 0) == 0) normal = "/user" + normal;
  // The root check comes last, so it judges the path in the form that will be opened.
  if (!host::normalizeBelow(normal, kAvContentsRoot, normal)) return result::kUploadPathRefused;
  path.assign(normal.data(), normal.size());
  return 0;
}

// The stored run state decides where an attempt begins. kRunNone and kRunUploading start the
// transfer from the first byte, kRunUploaded goes straight to the closing step so that the file is
// not sent twice, and other states are refused. Each failure on the way clears the re-queue flag
// before returning.
int32_t YraActUpStorage::mainProcess() {
  const uint32_t run = task().getRunStatus();
  if (run == kRunUploaded) return deleteFile();
  if (run != kRunNone && run != kRunUploading) {
    yraErrorLine(profile_.errorModule, profile_.errorLine, "\n");
    clearRequeue();
    return result::kInternal;
  }
  int32_t rc = setRunState(kRunUploading);
  // The network wait takes the cancel token, so a cancelled task need not sit out the whole
  // kIpWaitSeconds.
  if (rc == 0) rc = util::YraNetCheck::waitIpObtained(&cancelToken(), kIpWaitSeconds);
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  rc = runStorage();
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  // The state is read again because the upload may have moved it. In a state other than these two
  // the result is returned as it is, and the task is not put back to kRunUploaded.
  const uint32_t now = task().getRunStatus();
  if (now != kRunUploading && now != kRunUploaded) return rc;
  return deleteFile();
}

// The social storage allocates its strings and items from a heap of its own whose
// allocator throws when it is full: that ends this upload with a result code, never the
// worker thread.
int32_t YraActUpStorage::runStorage() {
  int32_t rc = 0;
  try {
    rc = initAbstractStorage();
    if (rc >= 0) rc = upload();
  } catch (const std::bad_alloc&) {
    yraErrorLine(profile_.errorModule, profile_.errorLine + 2, "no memory in the storage heap\n");
    rc = result::kNoMemory;
  } catch (const std::length_error&) {
    yraErrorLine(profile_.errorModule, profile_.errorLine + 2, "storage text too long\n");
    rc = result::kNoMemory;
  }
  // Reached after success, after an error and after both caught exceptions. A start that failed
  // halfway is undone too, because state_ holds only the steps that succeeded.
  termAbstractStorage();
  return rc;
}

// Initializes the library and loads the module of this service, noting each step in state_. An
// answer of kAlready counts as success but sets no bit: someone else did that step, and
// termAbstractStorage must not undo it for them.
int32_t YraActUpStorage::initAbstractStorage() {
  StorageManager* manager = StorageManager::GetInstance();
  if (manager == nullptr) return result::kNoMemory;
  int32_t rc = manager->Initialize();
  if (rc == 0) {
    state_ |= kInitializedBit;
  } else if (rc != AbstractStorage::result::kAlready) {
    return rc;
  }
  rc = manager->Load(profile_.service);
  if (rc == 0) {
    state_ |= profile_.loadedBit;
  } else if (rc != AbstractStorage::result::kAlready) {
    return rc;
  }
  return 0;
}

// Undoes only the steps this action did, in reverse order: the service is unloaded before the
// library is terminated. Clearing state_ makes a second call do nothing.
void YraActUpStorage::termAbstractStorage() {
  StorageManager* manager = StorageManager::GetInstance();
  if (manager == nullptr) return;
  if ((state_ & profile_.loadedBit) != 0) manager->Unload(profile_.service);
  if ((state_ & kInitializedBit) != 0) manager->Terminate();
  state_ = 0;
}

// Closes the action and removes no file itself: it stores kRunUploaded and clears the re-queue
// flag. Success is reported as kActionEnded rather than 0; only a failed store of the state gives
// another result.
int32_t YraActUpStorage::deleteFile() {
  const int32_t rc = setRunState(kRunUploaded);
  clearRequeue();
  return rc < 0 ? rc : result::kActionEnded;
}

// Plays an upload without opening a file or sending a byte. It reports none, half and all of the
// stored size a second apart, stores a fixed item id, and passes through kRunUploaded to kRunDone.
// The half is an integer division, so 1001 bytes report 500.
int32_t YraActUpStorage::dummySequence() {
  int32_t rc = setRunState(kRunUploading);
  unsigned long long size = 0;
  if (rc == 0) rc = getValue(key::package(0, key::kPackageSize), size);
  if (rc < 0) return rc;
  transferStarted(progressOf(size, 0));
  YraUT::sleep(1000);
  transferProgressed(progressOf(size, size / 2));
  YraUT::sleep(1000);
  transferProgressed(progressOf(size, size));
  rc = setValue(key::package(0, key::kPackageTransferred), size);
  if (rc == 0) rc = setValue(key::kTransferred, size);
  if (rc == 0) rc = setValue(key::kUploadedItemId, yrastring("12345678"));
  if (rc == 0) rc = setRunState(kRunUploaded);
  if (rc < 0) return rc;
  YraUT::sleep(1000);
  return setRunState(kRunDone);
}

// Collects what an upload needs: the source's type, path, size, name and content type from the
// task's parameters, and the first entry of its metadata file. Each read runs only if the one
// before gave 0, so the first error is the one returned.
int32_t YraActUpStorage::readSource(Source& source, YraActUploadMetadata& first) {
  {
    YraParamExtraction read(task().getTaskId());
    if (read.open() < 0) return result::kParamNotOpen;
    int32_t rc = read.get(key::kSubType, source.subType);
    if (rc == 0) rc = read.get(key::package(0, key::kPackageSource), source.path);
    // The path is replaced by its checked form here, so the name taken from it, the existence
    // check and the later open all use the same text.
    if (rc == 0 && (rc = toActualPath(source.path)) < 0) {
      yraErrorLine(profile_.errorModule, profile_.errorLine + 1, "upload path outside the AV contents refused\n");
    }
    if (rc == 0) rc = read.get(key::kMimeType, source.contentType);
    yrastring name;
    if (rc == 0) rc = read.get(key::kUploadParamFile, name);
    unsigned long long size = 0;
    if (rc == 0) rc = read.get(key::package(0, key::kPackageSize), size);
    if (rc < 0) return rc;
    source.size = size;
    source.name = lastComponent(source.path);
    yrastring folder;
    if ((rc = YraTaskPathUtil::GetTaskWorkDirectoryName(task().getTaskId(), folder)) != 0) return rc;
    source.metadataPath = folder + "/" + name;
  }
  // The parameter reader's block has ended by now, so the reader is not held during the file
  // checks and the JSON parse.
  if (!YraFileUT::IsFileExists(source.path.c_str())) return result::kNotRegularFile;
  if (cancelToken().isCancelled()) return result::kCanceled;
  yravector<YraActUploadMetadata> elements;
  const int32_t rc = getMetadata(source.metadataPath.c_str(), elements);
  if (rc < 0) return rc;
  // front() is valid because getMetadata refuses an empty "meta" list. Further entries are
  // ignored.
  first = elements.front();
  return 0;
}

// Reads a file such as {"meta":[{"description":"Hi"}]} into a list. The result is built in a local
// list and swapped in at the end, so a failure leaves the caller's list as it was. A missing or
// empty file gives kUploadParamMissing, and one over 1048576 bytes gives kUploadParamBad before it
// is read.
int32_t YraActUpStorage::getMetadata(const char* path, yravector<YraActUploadMetadata>& elements) {
  uint64_t size = 0;
  if (YraFileUT::GetFileLength(path, size) < 0 || size == 0) return result::kUploadParamMissing;
  if (size > kMaxMetadataFile) return result::kUploadParamBad;
  YraFileEx file;
  if (file.Open(path, O_RDONLY, 0) < 0) return result::kUploadParamMissing;
  try {
    std::string text;
    int32_t rc = file.ReadExactly(size, text);
    if (rc < 0) return rc;
    tej::Json::Value root;
    rc = tej::Json::Parser::parse(root, text.data(), static_cast<uint32_t>(text.size()));
    // A parse error is either folded into kUploadParamBad or passed on as the parser gave it,
    // depending on the profile.
    if (rc < 0) return profile_.metaParseIsBadMeta ? result::kUploadParamBad : rc;
    const tej::Json::Value& list = root["meta"];
    if (list.getType() != tej::Json::kValueTypeArray || list.getArray().empty()) return result::kUploadParamBad;
    yravector<YraActUploadMetadata> out;
    for (const tej::Json::Value& entry : list.getArray()) {
      // A single null entry refuses the whole file, even when the entries before it were good.
      if (entry.getType() == tej::Json::kValueTypeNull) return result::kUploadParamBad;
      YraActUploadMetadata e;
      e.description = toText(entry["description"]);
      if (profile_.allMembers) {
        e.title = toText(entry["title"]);
        e.privacy = toText(entry["privacy"]);
        e.albumId = toText(entry["album_id"]);
      }
      out.push_back(std::move(e));
    }
    elements.swap(out);
    return 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return result::kNoMemory;
  }
}

// Walks from the storage to a folder to a new, still unopened content. A given record is set on
// the storage before the folder is looked up, and on the folder before the content is made.
// Facebook passes its token this way; Twitter passes null and puts its credentials on the content
// instead.
int32_t YraActUpStorage::newContent(const char* storageName, const AbstractStorage::String& folderPath,
                                    tejMetadataReaderWriter::Metadata* record,
                                    std::shared_ptr<AbstractStorage::Content>& content) {
  std::shared_ptr<AbstractStorage::Storage> storage;
  int32_t rc = StorageManager::GetInstance()->GetStorage(storageName, &storage);
  if (rc != 0) return rc;
  if (record != nullptr && (rc = storage->SetMetadata(record)) != 0) return rc;
  std::shared_ptr<AbstractStorage::Item> item;
  if ((rc = storage->GetItem(folderPath, &item)) != 0) return rc;
  // GetItem answers with a general item, so the cast checks that the path really names a folder.
  // Any other kind is reported as not found.
  auto folder = std::dynamic_pointer_cast<AbstractStorage::Folder>(item);
  if (!folder) return AbstractStorage::result::kItemNotFound;
  if (record != nullptr && (rc = folder->SetMetadata(record)) != 0) return rc;
  // The content is made with an empty name; the callers give the file's name in the "filename"
  // metadata.
  return folder->NewContent("", &content);
}

// Sends the file, then reports the rate, stores the final count and stores the new item's id. The
// id is read only after writeAll has closed the content.
int32_t YraActUpStorage::transfer(AbstractStorage::Content& content, const Source& source) {
  int32_t rc = writeAll(content, source);
  if (rc < 0) return rc;
  const int32_t kbps = static_cast<int32_t>(meter_.GetKbps());
  YraSystemLogger::ReportBandwidthUploadData(kbps, source.subType, static_cast<int32_t>(profile_.service));
  std::printf("averageRate : %d Kbps\n", kbps);
  transferProgressed(progressOf(source.size, source.size));
  // writeAll stores the count only when a step is crossed, so the last part may be missing. With a
  // step of 100 and a size of 250, a store at 200 would be the last one; this brings it to 250.
  rc = setValue(key::package(0, key::kPackageTransferred), static_cast<unsigned long long>(source.size));
  if (rc == 0) rc = setValue(key::kTransferred, static_cast<unsigned long long>(source.size));
  if (rc < 0) return rc;
  const String pathName = content.GetPathName();
  if (pathName.empty()) return result::kUploadNoItemId;
  // The id is the last part of the content's path, so a path ending in "/me/123" stores "123".
  return setValue(key::kUploadedItemId, lastComponent(yrastring(pathName.data(), pathName.size())));
}

// Copies the file to the content in chunks of at most kBufferSize, checking for a cancel before
// each one. The source is opened first, so an unreadable file never opens the content. An empty
// file skips the loop and goes on to the close.
int32_t YraActUpStorage::writeAll(AbstractStorage::Content& content, const Source& source) {
  YraFileEx file;
  if (file.Open(source.path.c_str(), O_RDONLY, 0) < 0) return result::kReadEnd;
  int32_t rc = content.Open(kOpenWriteCreate, 0);
  if (rc != 0) return rc;
  const uint64_t step = progressStep(source.size);
  transferStarted(progressOf(source.size, 0));
  meter_.StartLog();
  uint64_t done = 0;
  uint64_t lastStep = 0;
  while (done < source.size) {
    if (cancelToken().isCancelled()) {
      rc = result::kCanceled;
      break;
    }
    const uint64_t chunk = std::min<uint64_t>(source.size - done, kBufferSize);
    uint64_t got = 0;
    // A short read counts as an error: the file has become smaller than source.size, which the
    // metadata has already given as "filesize".
    if (file.Read(buffer_.data(), chunk, &got) < 0 || got != chunk) {
      rc = result::kReadEnd;
      break;
    }
    int32_t written = 0;
    rc = content.Write(buffer_.data(), static_cast<int32_t>(chunk), &written);
    if (rc != 0) break;
    done += chunk;
    transferProgressed(progressOf(source.size, done));
    // Progress is reported for each chunk but stored only when a new step is reached. With a step
    // of 100, going from 90 to 230 gives 2 > 0 and stores once, although two boundaries were
    // passed.
    if (done / step > lastStep) {
      lastStep = done / step;
      if ((rc = setValue(key::package(0, key::kPackageTransferred), static_cast<unsigned long long>(done))) < 0) {
        break;
      }
    }
    meter_.TransferLog(chunk);
  }
  // A stopped transfer leaves the content unfinished: closing it would send the closing
  // line of a body shorter than the length announced and wait for a reply that cannot
  // come. Releasing the content ends its transaction.
  if (rc != 0) return rc;
  meter_.EndLog();
  return content.Close();
}

// ---- Facebook ----

void YraActUpStorageFacebook::setTokenSource(TokenSource source) { g_fbTokens.store(source); }

// Twitter's constructor passes the same kinds of values, so a new Profile member needs a value in
// both. The error line given here is a base: refused paths report it plus 1 and storage heap
// failures plus 2.
YraActUpStorageFacebook::YraActUpStorageFacebook(YraTask& task)
    : YraActUpStorage(task, Profile{AbstractStorage::kFacebook, kLoadedBit, 0x1024, 242, true, false}) {}

int32_t YraActUpStorageFacebook::getAccessToken(yrastring& token) {
  int32_t service = 0;
  int32_t user = 0;
  int32_t rc = getValue(key::kServiceType, service);
  if (rc == 0) rc = getValue(key::kUserId, user);
  if (rc < 0) return rc;
  // Loaded once into a local, so the null check and the call see the same pointer even if
  // setTokenSource runs in between.
  const TokenSource source = g_fbTokens.load();
  return source != nullptr ? source(user, token, &cancelToken()) : YraQzUtil::getFbToken(user, token, &cancelToken());
}

// The source and its metadata are read before the token is requested, so a bad path or metadata
// file ends the upload without a token request.
int32_t YraActUpStorageFacebook::uploadToAbsFacebook() {
  Source source;
  YraActUploadMetadata meta;
  int32_t rc = readSource(source, meta);
  if (rc < 0) return rc;
  yrastring token;
  if ((rc = getAccessToken(token)) < 0) return rc;
  tejMetadataReaderWriter::Metadata tokenRecord;
  setText(tokenRecord, "access_token", token);
  // The default target is "facebook:/me/". For kSubMediaAlbum with an album id of "42" it becomes
  // "facebook:/me/42".
  String folderPath = "facebook:/me/";
  // The album is used for kSubMediaAlbum only.
  if (source.subType == kSubMediaAlbum && !meta.albumId.empty()) folderPath += toString(meta.albumId);
  std::shared_ptr<AbstractStorage::Content> content;
  if ((rc = newContent("facebook:", folderPath, &tokenRecord, content)) != 0) return rc;
  // A second record, for the content itself: the first one holds only the token and went to the
  // storage and the folder. The token is therefore set again here.
  tejMetadataReaderWriter::Metadata record;
  if (!meta.title.empty()) setText(record, "title", meta.title);
  if (!meta.description.empty()) setText(record, "description", meta.description);
  setText(record, "access_token", token);
  setText(record, "filename", source.name);
  Item::set_meta(record, "filesize", source.size);
  if (!meta.privacy.empty()) setText(record, "privacy", meta.privacy);
  if (source.contentType.empty()) return result::kUploadPathRefused;
  setText(record, "content_type", source.contentType);
  if ((rc = content->SetMetadata(&record)) != 0) return rc;
  return transfer(*content, source);
}

// ---- Twitter ----

void YraActUpStorageTwitter::setTokenSource(TokenSource source) { g_twTokens.store(source); }

YraActUpStorageTwitter::YraActUpStorageTwitter(YraTask& task)
    : YraActUpStorage(task, Profile{AbstractStorage::kTwitter, kLoadedBit, 0x1025, 78, false, true}) {}

int32_t YraActUpStorageTwitter::getAccessToken(YraAuthInfo& out) {
  int32_t user = 0;
  const int32_t rc = getValue(key::kUserId, user);
  if (rc < 0) return rc;
  const TokenSource source = g_twTokens.load();
  return source != nullptr ? source(user, out, &cancelToken()) : YraQzUtil::getTwToken(user, out, &cancelToken());
}

// Follows the same order as the Facebook upload, but the target is always "twitter:/me". Of the
// metadata entry only the description is used, and the four OAuth values travel in the content's
// own record.
int32_t YraActUpStorageTwitter::uploadToAbsTwitter() {
  Source source;
  YraActUploadMetadata meta;
  int32_t rc = readSource(source, meta);
  if (rc < 0) return rc;
  YraAuthInfo auth;
  if ((rc = getAccessToken(auth)) < 0) return rc;
  std::shared_ptr<AbstractStorage::Content> content;
  if ((rc = newContent("twitter:", "twitter:/me", nullptr, content)) != 0) return rc;
  tejMetadataReaderWriter::Metadata record;
  setText(record, "oauth10_consumer_key", auth.consumerKey);
  setText(record, "oauth10_consumer_secret", auth.consumerSecret);
  setText(record, "oauth10_token", auth.token);
  setText(record, "oauth10_token_secret", auth.secret);
  setText(record, "filename", source.name);
  if (!meta.description.empty()) setText(record, "description", meta.description);
  Item::set_meta(record, "filesize", source.size);
  if (source.contentType.empty()) return result::kInternal;
  setText(record, "content_type", source.contentType);
  // The record has to be on the content before transfer opens it and starts writing.
  if ((rc = content->SetMetadata(&record)) != 0) return rc;
  return transfer(*content, source);
}

// ---- maker ----

YraAct* makeUpStorageAct(YraTask& task, YraActKind kind) {
  // The caller owns the new action. A kind that is not a storage upload gives null.
  switch (kind) {
    case YraActKind::kUpStorageFacebook: return new YraActUpStorageFacebook(task);
    case YraActKind::kUpStorageTwitter: return new YraActUpStorageTwitter(task);
    default: return nullptr;
  }
}

}  // namespace yra
