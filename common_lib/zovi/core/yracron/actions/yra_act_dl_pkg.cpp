// The package download action: manifest, header verification, transfer with resume from
// the chunk bitmap, progressive-install handover and the install step.
#include "yra/yra_act_dl_pkg.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/thread.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_job.h"
#include "yra/yra_multipackage_reader.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_installer.h"
#include "yra/yra_task_path.h"
#include "yra/yra_task_value.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

namespace key = param_key;
using namespace task_param;

constexpr int kModule = 0x1206;
constexpr uint64_t kBlock = YraActDlPkg::kBlockSize;

YraParamKey pkgKey(uint32_t index, uint32_t field) { return key::package(index, field); }

int32_t positive(int32_t rc) { return rc > 0 ? 0 : rc; }

bool isHttp(const yrastring& url) { return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0; }

// From the last "." to the end of the URL; empty without a dot.
yrastring extensionOf(const yrastring& url) {
  const size_t dot = url.rfind('.');
  return dot == yrastring::npos ? yrastring() : url.substr(dot);
}

// A key that may be missing: the default then, other failures returned.
template <class T>
int32_t readOptional(YraParamExtraction& read, YraParamKey k, T& value, T fallback) {
  const int32_t rc = read.get(k, value);
  if (rc == result::kParamKeyAbsent) {
    value = fallback;
    return 0;
  }
  return positive(rc);
}

void appendJsonString(yrastring& out, const yrastring& text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The manifest of a package that is one file: one piece, the whole package.
yrastring singlePieceManifest(const yrastring& url, uint64_t size) {
  yrastring text = "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":";
  appendJsonString(text, url);
  text += ",\"fileOffset\":0,\"fileSize\":" + yrastring(std::to_string(size).c_str()) + "}]}";
  return text;
}

void logTransfer(int32_t taskId, uint64_t done, uint64_t size) {
  std::printf("Task %08x : transferPkg (0x%016llx/0x%016llx)\n", static_cast<unsigned>(taskId),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(size));
}

// Ends the bandwidth meter and reports the transfer's rate (with the bytes the chunk loop
// moved, after a handover).
void reportRate(YraSystemLogger::Bandwidth& meter, const YraTask& task, const uint64_t* handedOver) {
  meter.EndLog();
  const auto kbps = static_cast<int32_t>(meter.GetKbps());
  YraSystemLogger::ReportBandwidthDownloadData(kbps, static_cast<int32_t>(task.getSubType()));
  if (handedOver == nullptr) {
    std::printf("Task %08x : averageRate : %d\n", static_cast<unsigned>(task.getTaskId()), kbps);
  } else {
    std::printf("Task %08x : averageRate : %d size : %llu\n", static_cast<unsigned>(task.getTaskId()), kbps,
                static_cast<unsigned long long>(*handedOver));
  }
}

// The bitmap counts whole blocks: the short last block of a package is its whole block.
uint64_t blockBytes(uint64_t n) { return trovex_ut::wholeBlocks(n); }

// The block at offset: 64 KiB, or what is left of the package.
uint64_t blockAt(uint64_t offset, uint64_t size) { return size - offset < kBlock ? size - offset : kBlock; }

// A whole block from the reader: the short last block of the package is whole too.
int32_t readBlock(YraReader& reader, YraBuffer& buffer, uint64_t want) {
  uint64_t got = 0;
  while (got < want) {
    uint64_t n = 0;
    const int32_t rc = reader.read(buffer.data() + got, want - got, &n);
    if (rc < 0) return rc;
    if (n == 0 || n > want - got) break;
    got += n;
  }
  return got == want ? 0 : result::kReadEnd;
}

// Hashes [from, to) of the file into sha through buffer.
int32_t hashFileRange(YraFileReader& file, YraBuffer& buffer, uint64_t from, uint64_t to, YraSha256& sha) {
  while (from < to) {
    const uint64_t want = to - from < buffer.size() ? to - from : buffer.size();
    uint64_t n = 0;
    int32_t rc = file.readOffset(buffer.data(), want, static_cast<int64_t>(from), &n);
    if (rc < 0) return rc;
    if (n == 0 || n > want) return result::kFileReadShort;
    if ((rc = sha.Update(buffer.data(), static_cast<uint32_t>(n))) < 0) return rc;
    from += n;
  }
  return 0;
}

constexpr uint32_t kDigestBuffer = 1u << 20;

// Hashes the image [from, to) in steps of the digest buffer; before each step ready(the
// step's end) must hold, else the hashing stops with the cancelled code.
int32_t hashImage(YraFileReader& file, uint64_t from, uint64_t to, const std::function<bool(uint64_t)>& ready,
                  uint8_t (&digest)[32]) {
  YraBuffer buffer;
  if (buffer.resize(kDigestBuffer) < 0) return result::kNoMemory;
  YraSha256 sha;
  int32_t rc = sha.Init();
  if (rc < 0) return rc;
  for (uint64_t at = from; at < to;) {
    const uint64_t next = to - at < kDigestBuffer ? to : at + kDigestBuffer;
    if (!ready(next)) return result::kCanceled;
    if ((rc = hashFileRange(file, buffer, at, next, sha)) < 0) return rc;
    at = next;
  }
  return sha.Result(digest);
}

}  // namespace

// ---- package digest beside a sequential transfer ----

// A thread that reads the output file behind the sequential transfer, never past what the
// transfer reported written, and hashes the image as it arrives: the check at the end
// then waits only for the last bytes instead of reading and hashing the whole package
// after the transfer.
class YraActDlPkg::DigestFollower : public kiv::thread::Thread {
 public:
  DigestFollower(const yrastring& path, uint64_t size)
      : kiv::thread::Thread(kPriority, kStackSize, "TejZoviPkgDigest"),
        path_(path),
        size_(size),
        file_(nullptr),
        cond_(&mutex_, "TejZoviPkgDigest") {}
  ~DigestFollower() override { stop(); }

  // Every byte of the package below end is in the file.
  void written(uint64_t end) {
    mutex_.Lock();
    if (end > written_) written_ = end;
    // The thread waits for a whole step: it is woken once the step is in, not per block.
    if (waiting_ && written_ >= awaited_) cond_.Notify();
    mutex_.Unlock();
  }
  // After a complete transfer: waits for the thread; 0 with the digest of the image, else
  // the failure that ended it early (the check then reads the file itself).
  int32_t finish(uint8_t (&digest)[32]) {
    written(size_);
    Join();
    std::memcpy(digest, digest_, sizeof(digest));
    return result_;
  }
  // The transfer failed: the thread stops at its next step.
  void stop() {
    mutex_.Lock();
    stopping_ = true;
    cond_.Notify();
    mutex_.Unlock();
    Join();
  }

 protected:
  void Run() override { result_ = follow(); }

 private:
  static constexpr int32_t kPriority = 700;
  static constexpr uint32_t kStackSize = 65536;

  // Waits until at least end bytes are written; false when stopped.
  bool waitFor(uint64_t end) {
    mutex_.Lock();
    while (written_ < end && !stopping_) {
      waiting_ = true;
      awaited_ = end;
      cond_.Wait(0);
      waiting_ = false;
    }
    const bool go = !stopping_;
    mutex_.Unlock();
    return go;
  }

  int32_t follow() {
    const uint64_t head = size_ < pkg::kHeaderReadSize ? size_ : pkg::kHeaderReadSize;
    if (!waitFor(head)) return result::kCanceled;
    int32_t rc = file_.open(path_.c_str(), 0);
    if (rc < 0) return rc;
    YraPkgInformation info;
    if ((rc = YraQzResolver::GetPkgInfo(file_, info)) < 0) return rc;
    if (info.imageOffset > size_ || info.imageSize > size_ - info.imageOffset) return result::kPkgSizeMismatch;
    return hashImage(file_, info.imageOffset, info.imageOffset + info.imageSize,
                     [this](uint64_t end) { return waitFor(end); }, digest_);
  }

  const yrastring path_;
  const uint64_t size_;
  YraFileReader file_;
  kiv::thread::Mutex mutex_;
  kiv::thread::Cond cond_;
  uint64_t written_ = 0;
  uint64_t awaited_ = 0;  // the end the waiting thread needs
  bool waiting_ = false;
  bool stopping_ = false;
  // Written by the thread, read after Join.
  int32_t result_ = result::kCanceled;
  uint8_t digest_[32] = {};
};

// ---- progressive-install context ----

// The chunk loop's view of the download: micro-chunk offsets of the chunk table are
// image offsets; the source, the package file and the bitmap are package-wide, so every
// micro chunk is moved by the image's offset before the loop sees it.
class YraActDlPkg::TrovexContext : public IYraTrovexContext, public IYraTrovexListener {
 public:
  struct Parts {
    int32_t taskId = 0;
    YraTrovex* state = nullptr;
    YraReader* reader = nullptr;
    IYraOutputStream* writer = nullptr;
    const YraTrovexChunkResolver* table = nullptr;
    YraTrovexBitmap* bitmap = nullptr;
    YraTrovexLocusList* chunkStatus = nullptr;
    uint64_t imageOffset = 0;
    uint64_t packageSize = 0;
  };
  explicit TrovexContext(const Parts& p) : p_(p), enabler_(*p.bitmap, p.writer) { p_.state->addListener(this); }
  ~TrovexContext() override { p_.state->removeListener(this); }
  TrovexContext(const TrovexContext&) = delete;
  TrovexContext& operator=(const TrovexContext&) = delete;

  YraReader& GetReader() override { return *p_.reader; }
  IYraOutputStream& GetWriter() override { return *p_.writer; }
  int32_t ReflectProgress(YraTrovex& state, uint64_t& installed, uint64_t& total) override {
    YraTrovexToDoList todo;
    int32_t rc = state.GetToDoList(todo);
    if (rc < 0) return rc;
    rc = YraTrovexUT::ReflectProgress(todo, *p_.table, *p_.chunkStatus, *p_.bitmap, installed, total, p_.imageOffset);
    return rc < 0 ? rc : 0;
  }
  int32_t SetDone(uint16_t chunkId, int8_t locus, const YraTrovexMchunkList&, const YraTrovexMchunkList&) override {
    if (chunkId < p_.chunkStatus->size()) (*p_.chunkStatus)[chunkId] = locus;
    return positive(YraParamTransaction::set(p_.taskId, key::kChunkLoci1, *p_.chunkStatus));
  }
  int32_t GetMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) override {
    out.clear();
    const int32_t rc = p_.table->getMchunkList(chunkId, out);
    return rc < 0 ? rc : shift(out);
  }
  int32_t GetInnerMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) override {
    out.clear();
    if (!p_.table->IsNested()) return 0;
    const int32_t rc = p_.table->getInnerMchunkList(chunkId, out);
    return rc < 0 ? rc : shift(out);
  }
  // The package digest is checked over the whole image once the download is complete
  // (verifyPkgData); chunks are not hashed one by one.
  int32_t InitializeHash(uint16_t) override { return 0; }
  int32_t CalculateHash(const void*, uint64_t) override { return 0; }
  bool IsBlockInstalled(uint64_t offset, uint64_t size) override {
    return enabler_.IsEnabledBlock(offset, blockBytes(size));
  }
  // The enabler syncs the writer before each commit of the bitmap, its own every 32 MiB
  // included.
  int32_t EnableBlock(uint64_t offset, uint64_t size) override { return enabler_.EnableBlock(offset, blockBytes(size)); }
  int32_t Flush() override { return enabler_.Flush(); }
  int32_t TrySuspend() override { return 0; }
  int32_t GetPackageSize(uint64_t& size) override {
    size = p_.packageSize;
    return 0;
  }
  void onChunkStatusChanged(const YraTrovexLocusList& loci) override {
    (void)YraParamTransaction::set(p_.taskId, key::kChunkStatus, loci);
  }
  void onToDoListChanged() override {}
  void onLanguageMaskChanged() override {}
  void onInstallSpeedChanged(int) override {}

 private:
  int32_t shift(YraTrovexMchunkList& list) const {
    for (YraTrovexMchunk& m : list) {
      if (m.offset > p_.packageSize - p_.imageOffset) return result::kInvalidArgument;
      m.offset += p_.imageOffset;
    }
    return 0;
  }

  Parts p_;
  YraTrovexBitmapEnabler enabler_;
};

namespace {

// The chunk loop's progress, carried onto the package's record: the loop counts the
// bytes it moves; the package's stored keys keep the package's own size and count.
class HandoverProgress : public IYraTaskProgressListener {
 public:
  HandoverProgress(IYraTaskProgressListener& action, const YraTaskProgressEx& record)
      : action_(action), record_(record) {}
  void TransferStarted(const YraTaskProgressEx& p) override { started_ = p.itemTransferred; }
  void TransferProgressed(const YraTaskProgressEx& p) override { action_.TransferProgressed(carry(p)); }
  void TransferEnded(const YraTaskProgressEx& p) override { action_.TransferProgressed(carry(p)); }
  uint64_t moved() const { return moved_; }

 private:
  const YraTaskProgressEx& carry(const YraTaskProgressEx& p) {
    moved_ = p.itemTransferred > started_ ? p.itemTransferred - started_ : 0;
    out_ = record_;
    out_.itemTransferred += moved_;
    out_.totalTransferred += moved_;
    if (out_.itemTransferred > out_.itemLength) out_.itemTransferred = out_.itemLength;
    return out_;
  }
  IYraTaskProgressListener& action_;
  const YraTaskProgressEx record_;
  YraTaskProgressEx out_;
  uint64_t started_ = 0;
  uint64_t moved_ = 0;
};

}  // namespace

// ---- the action ----

YraActDlPkg::YraActDlPkg(YraTask& task) : YraAct(task) {}

YraActDlPkg::~YraActDlPkg() {
  if (reader_ != nullptr) heapDelete(reader_);
}

int32_t YraActDlPkg::titleIdOf(const YraTaskContentId& contentId, yrastring& out) {
  yrastring title;
  const int32_t rc = contentId.GetTitleId(title);
  if (rc < 0) return rc;
  if (!YraTaskValueValidator::isValidTitleId(title.c_str())) {
    yraErrorLine(kModule, 1, "bad title id\n");
    return result::kInvalidArgument;
  }
  out = title;
  return 0;
}

int32_t YraActDlPkg::getDataSource(int32_t& out) const {
  YraParamExtraction read(task().getTaskId());
  int32_t rc = read.open();
  if (rc < 0) return rc;
  return positive(read.get(key::kSourceType, out));
}

int32_t YraActDlPkg::preProcess() {
  if (reader_ != nullptr) return result::kNoAction;
  int32_t type = 0;
  const int32_t rc = getDataSource(type);
  if (rc < 0) return rc;
  if (type == kSourceStorage) {
    reader_ = heapNew<YraFileReader>(&cancelToken());
  } else if (type == kSourceNetwork) {
    reader_ = heapNew<YraHttpReader>(&cancelToken());
  } else {
    return result::kNotSupported;
  }
  return reader_ == nullptr ? result::kNoMemory : 0;
}

void YraActDlPkg::postProcess() {
  if (reader_ != nullptr) heapDelete(reader_);
  reader_ = nullptr;
}

int32_t YraActDlPkg::mainProcess() {
  if (cancelToken().isCancelled()) {
    clearRequeue();
    return result::kCanceled;
  }
  uint32_t count = 0;
  int32_t index = 0;
  {
    YraParamExtraction read(task().getTaskId());
    int32_t rc = read.open();
    if (rc >= 0) rc = read.get(key::kPackageCount, count);
    if (rc >= 0) rc = readOptional(read, key::kPackageIndex, index, 0);
    if (rc < 0 || index < 0) {
      clearRequeue();
      return result::kNoAction;
    }
  }
  // Every package of the task in turn (a patch may come as several): each one installed
  // moves the index on, and the next package starts from run state 2.
  for (auto i = static_cast<uint32_t>(index); i < count; ++i) {
    const int32_t rc = runPackage(i, count);
    if (rc < 0) return rc;
  }
  return 0;
}

int32_t YraActDlPkg::runPackage(uint32_t index, uint32_t count) {
  int32_t rc = 0;
  switch (task().getRunStatus()) {
    case kRunNone:
      if ((rc = setRunState(kRunDownloading)) < 0) return rc;
      [[fallthrough]];
    case kRunDownloading:
      if ((rc = downloadPkg(index)) < 0) return rc;
      if ((rc = setRunState(kRunInstalling)) < 0) return rc;
      [[fallthrough]];
    case kRunInstalling:
      rc = installPkg(index);
      if (rc != 0 && rc != result::kPkgPrepared) {
        clearRequeue();
        return rc;
      }
      break;
    case kRunDone: return 0;
    default:
      return result::kNoAction;
  }
  if (index + 1 < count) {
    rc = setValue(key::kPackageIndex, static_cast<int32_t>(index + 1));
    if (rc < 0) {
      clearRequeue();
      return rc;
    }
    return setRunState(kRunDownloading);
  }
  return setRunState(kRunDone);
}

int32_t YraActDlPkg::downloadPkg(uint32_t index) {
  int32_t rc = verifyHfsManifest(index);
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  yrastring manifest;
  yrastring url;
  if ((rc = positive(getValue(pkgKey(index, key::kPackageManifest), manifest))) < 0) return rc;
  if ((rc = positive(getValue(pkgKey(index, key::kPackageSource), url))) < 0) return rc;
  yrastring query;
  if (isHttp(url)) (void)getCdnQuery(url, query);
  if (reader_ == nullptr) return result::kNoAction;
  YraMultipackageReader split(*reader_, query);
  // A manifest fetched from the network sends the query only to pieces on its own host.
  const bool fetched = extensionOf(url).compare(0, 5, ".json") == 0 && isHttp(url);
  if ((rc = split.SetHfsManifest(manifest.c_str(), fetched ? url.c_str() : nullptr)) < 0) return rc;
  if ((rc = verifyPkgHeader(index, split)) < 0) {
    clearRequeue();
    return rc;
  }
  rc = transferPkg(index, split);
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  return 0;
}

int32_t YraActDlPkg::verifyHfsManifest(uint32_t index) {
  if (cancelToken().isCancelled()) {
    clearRequeue();
    return result::kCanceled;
  }
  yrastring text;
  if (getValue(pkgKey(index, key::kPackageManifest), text) >= 0) return 0;
  yrastring url;
  int32_t rc = positive(getValue(pkgKey(index, key::kPackageSource), url));
  if (rc < 0) return rc;
  const yrastring ext = extensionOf(url);
  yrastring query;
  if (isHttp(url)) (void)getCdnQuery(url, query);
  if (reader_ == nullptr) return result::kNoAction;
  if (ext.compare(0, 4, ".pkg") == 0 || ext.compare(0, 4, ".PKG") == 0) {
    if ((rc = reader_->open((url + query).c_str(), 0)) < 0) return rc;
    YraPkgInformation info;
    rc = YraQzResolver::GetPkgInfo(*reader_, info);
    reader_->close();
    if (rc < 0) return rc;
    text = singlePieceManifest(url, info.packageSize);
  } else if (ext.compare(0, 5, ".json") == 0) {
    if ((rc = reader_->open(url.c_str(), 0)) < 0) return rc;
    uint64_t length = 0;
    rc = reader_->getLength(length);
    // A manifest is a small text: one far beyond any manifest is refused unread.
    constexpr uint64_t kMaxManifest = 16u << 20;
    if (rc >= 0 && length > kMaxManifest) rc = result::kNoMemory;
    YraBuffer buffer;
    if (rc >= 0 && length != 0 && buffer.resize(static_cast<uint32_t>(length)) < 0) rc = result::kNoMemory;
    uint64_t got = 0;
    while (rc >= 0 && got < length) {
      uint64_t n = 0;
      rc = reader_->read(buffer.data() + got, length - got, &n);
      if (rc >= 0 && n == 0) rc = result::kReadEnd;
      got += n;
    }
    reader_->close();
    if (rc < 0) return rc;
    const char* bytes = length == 0 ? "" : reinterpret_cast<const char*>(buffer.data());
    text.assign(bytes, strnlen(bytes, length));
  } else {
    return result::kNotSupported;
  }
  return positive(setValue(pkgKey(index, key::kPackageManifest), text));
}

int32_t YraActDlPkg::verifyPkgHeader(uint32_t index, YraMultipackageReader& reader) {
  if (cancelToken().isCancelled()) {
    clearRequeue();
    return result::kCanceled;
  }
  int32_t verified = 0;
  int32_t rc = getValue(pkgKey(index, key::kPackageHeaderChecked), verified);
  if (rc < 0 && rc != result::kParamKeyAbsent) return rc;
  if (rc >= 0 && verified == 1) return 0;
  YraPkgInformation info;
  if ((rc = YraQzResolver::GetPkgInfo(reader, info)) < 0) return rc;
  if ((rc = reader.VerifyPkgDigest(info.packageDigest)) < 0) return rc;
  // The pieces of the manifest must hold exactly the package the header describes.
  uint64_t listed = 0;
  if ((rc = reader.getLength(listed)) < 0) return rc;
  if (info.packageSize == 0 || listed != info.packageSize) {
    yraErrorLine(kModule, 2, "manifest holds %llu bytes, header %llu\n", static_cast<unsigned long long>(listed),
                 static_cast<unsigned long long>(info.packageSize));
    return result::kPkgSizeMismatch;
  }
  yrastring contentId;
  if ((rc = positive(getValue(key::kContentId, contentId))) < 0) return rc;
  if (contentId != info.contentId.text()) return result::kContentIdMismatch;
  if ((rc = validatePkgInformation(index, info)) < 0) return rc;
  if ((rc = onPkgInformationFixed(index, info)) < 0) return rc;
  uint64_t space = 0;
  if ((rc = YraFileUT::getAvailableFreeSpace(space)) < 0) return rc;
  if (info.packageSize > space) return result::kNoFreeSpace;
  yrastring title;
  if ((rc = titleIdOf(info.contentId, title)) < 0) return rc;
  yrastring output;
  if ((rc = getOutputPath(output)) < 0) return rc;
  if ((rc = RequestUfsTruncate(output, info.packageSize, &cancelToken())) < 0) return rc;
  if (cancelToken().isCancelled()) return result::kCanceled;
  yrastring bitmapPath;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(output, bitmapPath)) < 0) return rc;
  YraTrovexBitmap::CreateParam param;
  param.path = bitmapPath;
  std::memcpy(param.field04, title.data(), title.size() < sizeof(param.field04) ? title.size() : sizeof(param.field04));
  param.blockSize = static_cast<uint32_t>(kBlock);
  // Whole blocks: the short last block of a package is marked as its whole block.
  param.packageSize = blockBytes(info.packageSize);
  std::memcpy(param.field60, info.packageDigest, sizeof(param.field60));
  if ((rc = YraTrovexBitmap::Create(param)) < 0) return rc;
  // The package's size joins the task's total in the same commit that marks the header
  // verified, so a run that fails before it (or an automatic download handing over to
  // its settled kind) never counts the package twice.
  unsigned long long total = 0;
  rc = getValue(key::kTotalSize, total);
  if (rc == result::kParamKeyAbsent) {
    total = 0;
  } else if (rc < 0) {
    return rc;
  }
  YraParamTransaction t(task().getTaskId());
  if ((rc = t.open()) < 0) return rc;
  if ((rc = t.set(key::kTotalSize, total + info.packageSize)) < 0) return rc;
  if ((rc = t.set(pkgKey(index, key::kPackageDestination), output)) < 0) return rc;
  if ((rc = t.set(pkgKey(index, key::kPackageBitmapPath), bitmapPath)) < 0) return rc;
  if ((rc = t.set(pkgKey(index, key::kPackageSize), static_cast<unsigned long long>(info.packageSize))) < 0) return rc;
  if ((rc = t.set(pkgKey(index, key::kPackageTransferred), 0ull)) < 0) return rc;
  if ((rc = t.set(pkgKey(index, key::kPackageHeaderChecked), static_cast<int32_t>(1))) < 0) return rc;
  return positive(t.commit());
}

int32_t YraActDlPkg::installPkg(uint32_t index) {
  YraUT::waitForSystemReady(&cancelToken());
  if (cancelToken().isCancelled()) {
    clearRequeue();
    return result::kCanceled;
  }
  yrastring output;
  yrastring title;
  int32_t rc = positive(getValue(pkgKey(index, key::kPackageDestination), output));
  if (rc < 0) return rc;
  if ((rc = positive(getValue(key::kTitleId, title))) < 0) return rc;
  if (!YraTaskValueValidator::isValidTitleId(title.c_str())) {
    yraErrorLine(kModule, 3, "bad title id\n");
    clearRequeue();
    return result::kInvalidArgument;
  }
  if (canInstall(title, output) != 1) return result::kActionEnded;
  task().ProhibitCancel();
  rc = preInstall(title, output);
  if (rc < 0 && rc != result::kPkgPrepared) {
    task().AllowCancel();
    clearRequeue();
    return rc;
  }
  rc = install(title, output);
  if (rc == result::kNotSupported) {
    task().AllowCancel();
    return result::kActionEnded;
  }
  if (rc < 0) {
    task().AllowCancel();
    clearRequeue();
    return rc;
  }
  rc = postInstall(title, output);
  task().AllowCancel();
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  return 0;
}

int32_t YraActDlPkg::install(const yrastring&, const yrastring& outputPath) {
  const int32_t rc = YraPkgInstaller::Install(outputPath);
  return rc > 0 ? 0 : rc;
}

// ---- transfer ----

int32_t YraActDlPkg::transferPkg(uint32_t index, YraReader& reader) {
  if (cancelToken().isCancelled()) {
    clearRequeue();
    return result::kCanceled;
  }
  int32_t rc = setValue(key::kPackageIndex, static_cast<int32_t>(index));
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  DownloadContext c;
  if ((rc = setUpDownloadContext(index, c)) < 0) {
    clearRequeue();
    return rc;
  }
  // The sequential road writes the package front to back: its digest is taken beside it.
  std::unique_ptr<DigestFollower> follower;
  if (c.sequentialOnly) {
    follower.reset(new (std::nothrow) DigestFollower(c.outputPath, c.size));
    if (follower != nullptr && follower->Start() == 0) c.digest = follower.get();
  }
  rc = c.sequentialOnly ? transferPkgWithoutTrovex(index, reader, c) : transferPkgWithTrovex(index, reader, c);
  if (rc < 0) return rc;
  YraTrovexBitmap bitmap;
  yrastring bitmapPath;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(c.outputPath, bitmapPath)) < 0) return rc;
  if ((rc = bitmap.open(bitmapPath.c_str())) < 0) return rc;
  rc = verifyPkgData(c, bitmap);
  if (rc < 0) clearRequeue();
  return rc;
}

int32_t YraActDlPkg::setUpDownloadContext(uint32_t index, DownloadContext& c) const {
  YraParamExtraction read(task().getTaskId());
  int32_t rc = read.open();
  if (rc < 0) return rc;
  unsigned long long done = 0;
  unsigned long long size = 0;
  unsigned long long prepromote = 0;
  unsigned long long trovex = 0;
  int32_t verified = 0;
  int32_t prepromoted = 0;
  int32_t source = kSourceNetwork;
  int32_t sequential = 0;
  c.index = index;
  if ((rc = positive(read.get(key::kTitleId, c.titleId))) < 0) return rc;
  if ((rc = positive(read.get(pkgKey(index, key::kPackageDestination), c.outputPath))) < 0) return rc;
  if ((rc = positive(read.get(pkgKey(index, key::kPackageSize), size))) < 0) return rc;
  if ((rc = positive(read.get(pkgKey(index, key::kPackageTransferred), done))) < 0) return rc;
  if ((rc = readOptional(read, pkgKey(index, key::kPackageHeaderChecked), verified, 0)) < 0) return rc;
  if ((rc = readOptional(read, pkgKey(index, key::kPackageFlag5), prepromoted, 0)) < 0) return rc;
  if ((rc = readOptional(read, pkgKey(index, key::kPackageInfoSize), prepromote, 0ull)) < 0) return rc;
  if ((rc = positive(read.get(key::kSourceType, source))) < 0) return rc;
  c.size = size;
  c.done = done;
  c.headerVerified = verified == 1;
  c.prepromoted = prepromoted == 1;
  c.prepromoteOffset = prepromote;
  if (source != kSourceNetwork) {
    c.sequentialOnly = true;
    return 0;
  }
  if ((rc = positive(read.get(key::kScenarioFlag, sequential))) < 0) return rc;
  if (sequential == 1) {
    c.sequentialOnly = true;
    return 0;
  }
  if ((rc = readOptional(read, pkgKey(index, key::kPackageInfoSum), trovex, 0ull)) < 0) return rc;
  c.trovexOffset = trovex;
  return 0;
}

int32_t YraActDlPkg::makeRecord(const DownloadContext& c, YraTaskProgressEx& record) const {
  // The task's totals cover every package: the packages before this one are complete.
  unsigned long long total = 0;
  int32_t rc = getValue(key::kTotalSize, total);
  if (rc < 0) return rc;
  uint32_t count = 1;
  if ((rc = getValue(key::kPackageCount, count)) < 0) return rc;
  uint64_t before = 0;
  for (uint32_t i = 0; i < c.index; ++i) {
    unsigned long long size = 0;
    if ((rc = getValue(pkgKey(i, key::kPackageSize), size)) < 0) return rc;
    before += size;
  }
  record.itemLength = c.size;
  record.itemTransferred = c.done;
  record.totalLength = total < before + c.size ? before + c.size : total;
  record.totalTransferred = before + c.done;
  record.index = static_cast<int32_t>(c.index);
  record.count = static_cast<int32_t>(count);
  return 0;
}

int32_t YraActDlPkg::flushPkg(YraFileEx& file, YraTrovexBitmap& bitmap) {
  const int32_t rc = file.Sync();
  return rc < 0 ? rc : bitmap.commit();
}

int32_t YraActDlPkg::transferPkgWithoutTrovex(uint32_t, YraReader& reader, DownloadContext& c) {
  YraBuffer buffer;
  if (buffer.resize(static_cast<uint32_t>(kBlock)) < 0) {
    clearRequeue();
    return result::kNoMemory;
  }
  YraFileEx file;
  int32_t rc = file.OpenExisting(c.outputPath.c_str());
  if (rc < 0) return rc;
  yrastring bitmapPath;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(c.outputPath, bitmapPath)) < 0) return rc;
  YraTrovexBitmap bitmap;
  if ((rc = bitmap.open(bitmapPath.c_str())) < 0) return rc;
  // The transfer resumes at the first block the bitmap does not show: the stored count
  // (kept only every 32 MiB) only short-cuts the scan when every block before it is on
  // disk, and blocks marked after it are not fetched again.
  if (c.done > c.size || (c.done != 0 && !bitmap.IsBlockEnabled(0, blockBytes(c.done)))) c.done = 0;
  c.done -= c.done % kBlock;
  while (c.done < c.size && bitmap.IsBlockEnabled(c.done, blockBytes(blockAt(c.done, c.size)))) {
    c.done += blockAt(c.done, c.size);
  }
  if (c.digest != nullptr) c.digest->written(c.done);
  const int32_t taskId = task().getTaskId();
  logTransfer(taskId, c.done, c.size);
  YraTaskProgressEx record;
  if ((rc = makeRecord(c, record)) < 0) return rc;
  YraTaskProgressUpdater updater(*this, taskId);
  updater.TransferStarted(record);
  if ((rc = file.SeekSet(static_cast<int64_t>(c.done))) < 0) return rc;
  if ((rc = reader.seek(static_cast<int64_t>(c.done), SEEK_SET, nullptr)) < 0) return rc;
  YraSystemLogger::Bandwidth meter;
  meter.StartLog();
  while (c.done < c.size) {
    if (cancelToken().isCancelled()) {
      (void)flushPkg(file, bitmap);
      clearRequeue();
      return result::kCanceled;
    }
    const uint64_t want = blockAt(c.done, c.size);
    rc = readBlock(reader, buffer, want);
    if (rc < 0) {
      (void)flushPkg(file, bitmap);
      clearRequeue();
      return rc;
    }
    rc = file.SeekSet(static_cast<int64_t>(c.done));
    if (rc >= 0) rc = file.WriteBlock(buffer.data(), want);
    if (rc >= 0) rc = bitmap.enableBlock(c.done, blockBytes(want));
    if (rc < 0) {
      clearRequeue();
      return rc;
    }
    c.done += want;
    if (c.digest != nullptr) c.digest->written(c.done);
    record.itemTransferred += want;
    record.totalTransferred += want;
    if (updater.IsOverThreshold(record)) {
      // The marks reach the bitmap file only after the bytes they mark are synced.
      if ((rc = flushPkg(file, bitmap)) < 0) return rc;
      logTransfer(taskId, c.done, c.size);
    }
    updater.TransferProgressed(record);
    meter.TransferLog(want);
    if (c.prepromoteOffset != 0 && !c.prepromoted && c.done >= c.prepromoteOffset) {
      if ((rc = flushPkg(file, bitmap)) < 0) return rc;
      if ((rc = prepromotePkg(c)) < 0) {
        clearRequeue();
        return rc;
      }
    }
  }
  logTransfer(taskId, c.done, c.size);
  if ((rc = flushPkg(file, bitmap)) < 0) return rc;
  updater.TransferEnded(record);
  reportRate(meter, task(), nullptr);
  return 0;
}

int32_t YraActDlPkg::transferPkgWithTrovex(uint32_t index, YraReader& reader, DownloadContext& c) {
  if (c.size == 0 || c.done >= c.size) return 0;
  int32_t rc = reader.seek(static_cast<int64_t>(c.done), SEEK_SET, nullptr);
  if (rc < 0) return rc;
  YraFileEx file;
  if ((rc = file.OpenExisting(c.outputPath.c_str())) < 0) return rc;
  if (c.done != 0 && (rc = file.SeekSet(static_cast<int64_t>(c.done))) < 0) return rc;
  rc = copy(index, reader, file, c);
  return rc > 0 ? 0 : rc;
}

int32_t YraActDlPkg::copy(uint32_t, YraReader& reader, YraFileEx& file, DownloadContext& c) {
  const int32_t taskId = task().getTaskId();
  YraTaskProgressEx record;
  int32_t rc = makeRecord(c, record);
  if (rc < 0) return rc;
  YraTaskProgressUpdater updater(*this, taskId);
  updater.TransferStarted(record);
  yrastring bitmapPath;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(c.outputPath, bitmapPath)) < 0) return rc;
  YraTrovexBitmap bitmap;
  if ((rc = bitmap.open(bitmapPath.c_str())) < 0) return rc;
  YraBuffer buffer;
  if (buffer.resize(static_cast<uint32_t>(kBlock)) < 0) {
    clearRequeue();
    return result::kNoMemory;
  }
  YraSystemLogger::Bandwidth meter;
  meter.StartLog();
  while (c.done < c.size) {
    if (cancelToken().isCancelled()) {
      (void)flushPkg(file, bitmap);
      clearRequeue();
      return result::kCanceled;
    }
    if (c.prepromoteOffset != 0 && !c.prepromoted && c.done >= c.prepromoteOffset) {
      if ((rc = prepromotePkg(c)) < 0) {
        clearRequeue();
        return rc;
      }
    }
    if (!c.sequentialOnly && c.trovexOffset != 0 && c.done >= c.trovexOffset &&
        (c.prepromoteOffset == 0 || c.prepromoted)) {
      // What was copied so far reaches the disk and the bitmap before the chunk loop
      // reads the chunk table back from the file.
      if ((rc = flushPkg(file, bitmap)) < 0) return rc;
      HandoverProgress progress(*this, record);
      if ((rc = doTrovex(reader, c, bitmap, progress)) < 0) {
        clearRequeue();
        return rc;
      }
      // The package's stored count becomes what the bitmap holds: a resumed run goes
      // straight back to the chunk loop, and a complete package reads as complete.
      uint64_t blocks = 0;
      if ((rc = bitmap.GetBits(blocks)) < 0) return rc;
      const uint64_t held = blocks * kBlock < c.size ? blocks * kBlock : c.size;
      record.totalTransferred += held > c.done ? held - c.done : 0;
      record.itemTransferred = c.done = held > c.done ? held : c.done;
      updater.TransferEnded(record);
      // The rate is told only for bytes the chunk loop moved.
      const uint64_t moved = progress.moved();
      if (moved > 0) {
        meter.TransferLog(moved);
        reportRate(meter, task(), &moved);
      }
      return 0;
    }
    const uint64_t want = blockAt(c.done, c.size);
    if ((rc = readBlock(reader, buffer, want)) < 0) {
      clearRequeue();
      return rc;
    }
    if (bitmap.IsBlockEnabled(c.done, blockBytes(want))) {
      rc = file.SeekCur(static_cast<int64_t>(want));
    } else {
      rc = file.WriteBlock(buffer.data(), want);
      if (rc >= 0) rc = bitmap.enableBlock(c.done, blockBytes(want));
    }
    if (rc < 0) {
      clearRequeue();
      return rc;
    }
    c.done += want;
    record.itemTransferred += want;
    record.totalTransferred += want;
    if (updater.IsOverThreshold(record) && (rc = flushPkg(file, bitmap)) < 0) return rc;
    updater.TransferProgressed(record);
    meter.TransferLog(want);
  }
  if ((rc = flushPkg(file, bitmap)) < 0) return rc;
  updater.TransferEnded(record);
  reportRate(meter, task(), nullptr);
  return 0;
}

int32_t YraActDlPkg::prepromotePkg(DownloadContext& c) {
  YraUT::waitForSystemReady(&cancelToken());
  const int32_t rc = YraPkgInstaller::Prepromote(c.outputPath);
  // Not available: nothing is marked, the next block asks again.
  if (rc == result::kNotSupported) return 0;
  if (rc < 0) return rc;
  c.prepromoted = true;
  return positive(setValue(pkgKey(c.index, key::kPackageFlag5), static_cast<int32_t>(1)));
}

int32_t YraActDlPkg::doTrovex(YraReader& reader, DownloadContext& c, YraTrovexBitmap& bitmap,
                              IYraTaskProgressListener& listener) {
  int32_t rc = bitmap.commit();
  if (rc < 0) return rc;
  YraPkgInformation info;
  YraTrovexChunkResolver table;
  {
    YraFileReader file(&cancelToken());
    if ((rc = file.open(c.outputPath.c_str(), 0)) < 0) return rc;
    if ((rc = YraQzResolver::GetPkgInfo(file, info)) < 0) return rc;
    if (!info.trovex.present) return result::kNoChunkTable;
    if ((rc = table.Load(file, info.trovex.offset, info.trovex.size)) < 0) return rc;
  }
  const int32_t taskId = task().getTaskId();
  YraToDoList todo;
  if (YraParamExtraction::get(taskId, key::kToDoList, todo) < 0) {
    yrastring scenario;
    rc = getValue(key::kScenarioId, scenario);
    if (rc == result::kParamKeyAbsent) {
      scenario.clear();
    } else if (rc < 0) {
      return rc;
    }
    uint16_t scenarioId = 0;
    if ((rc = YraTrovexUT::GetScenarioId(scenario, table, scenarioId)) < 0) return rc;
    todo.clear();
    if ((rc = table.getScenarioForIniChunks(todo, scenarioId)) < 0) return rc;
    if ((rc = positive(YraParamTransaction::set(taskId, key::kToDoList, todo))) < 0) return rc;
  }
  YraTrovex state;
  if ((rc = state.setChunkList(table.chunks())) < 0) return rc;
  // Registration stores the system language's bit.
  unsigned long long mask = 0;
  if ((rc = getValue(key::kLanguageMask, mask)) < 0) return rc;
  if ((rc = state.setLanguageMask(mask)) < 0) return rc;
  if ((rc = state.setTodoList(todo)) < 0) return rc;
  YraByteVector loci;
  if (YraParamExtraction::get(taskId, key::kChunkLoci1, loci) < 0) {
    const uint32_t count = table.getChunkCount();
    if (count == 0) return result::kNoChunkCount;
    loci.assign(count, 0);
    if ((rc = positive(YraParamTransaction::set(taskId, key::kChunkLoci1, loci))) < 0) return rc;
  }
  if ((rc = state.assignChunkStatus(loci)) < 0) return rc;
  YraOutputStream stream;
  if ((rc = stream.OpenLocalFile(c.outputPath.c_str())) < 0) return rc;
  TrovexContext::Parts parts;
  parts.taskId = taskId;
  parts.state = &state;
  parts.reader = &reader;
  parts.writer = &stream;
  parts.table = &table;
  parts.bitmap = &bitmap;
  parts.chunkStatus = &loci;
  parts.imageOffset = info.imageOffset;
  parts.packageSize = c.size;
  if (info.imageOffset > c.size) return result::kInvalidArgument;
  {
    TrovexContext context(parts);
    rc = YraTrovexUT::DoTrovex(state, cancelToken(), context, listener);
    const int32_t flushed = context.Flush();
    if (rc >= 0) rc = flushed;
  }
  return rc < 0 ? rc : 0;
}

int32_t YraActDlPkg::verifyPkgData(const DownloadContext& c, YraTrovexBitmap& bitmap) {
  if (c.size == 0 || !bitmap.IsBlockEnabled(0, blockBytes(c.size))) {
    // The chunk loop fetched what its to-do list asked for: the rest comes later, and
    // the digest is checked only over a whole package.
    std::printf("Task %08x : package data not verified (incomplete)\n", static_cast<unsigned>(task().getTaskId()));
    return 0;
  }
  YraFileReader file(&cancelToken());
  int32_t rc = file.open(c.outputPath.c_str(), 0);
  if (rc < 0) return rc;
  YraPkgInformation info;
  if ((rc = YraQzResolver::GetPkgInfo(file, info)) < 0) return rc;
  static constexpr uint8_t kNone[sizeof(info.packageDigest)] = {};
  if (std::memcmp(info.packageDigest, kNone, sizeof(kNone)) == 0) {
    std::printf("Task %08x : package data not verified (no digest)\n", static_cast<unsigned>(task().getTaskId()));
    return 0;
  }
  if (info.imageOffset > c.size || info.imageSize > c.size - info.imageOffset) return result::kPkgSizeMismatch;
  uint8_t digest[32];
  // The digest taken beside the transfer when it reached the end; else the image is read
  // back and hashed here.
  if (c.digest == nullptr || c.digest->finish(digest) != 0) {
    rc = hashImage(file, info.imageOffset, info.imageOffset + info.imageSize,
                   [this](uint64_t) { return !cancelToken().isCancelled(); }, digest);
    if (rc < 0) return rc;
  }
  if (std::memcmp(digest, info.packageDigest, sizeof(digest)) != 0) {
    yraErrorLine(kModule, 4, "package data differs from its digest\n");
    return result::kPieceDigestMismatch;
  }
  return 0;
}

}  // namespace yra
