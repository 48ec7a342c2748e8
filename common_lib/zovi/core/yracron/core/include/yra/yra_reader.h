// The engine's data sources: one abstract reader interface, a reader over a local file
// and a reader over an HTTP GET that resumes at any byte offset with a Range request.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_http.h"

namespace yra {

class YraBuffer;
class YraCancel;

class YraReader {
 public:
  virtual ~YraReader() = default;
  virtual int32_t open(const char* path) = 0;
  virtual int32_t open(const char* path, int64_t offset) = 0;
  virtual int32_t close() = 0;
  virtual int32_t seek(int64_t offset, int32_t whence, int64_t* position) = 0;
  virtual int32_t read(void* buffer, uint64_t size, uint64_t* count) = 0;
  virtual int32_t read(YraBuffer& buffer, uint64_t* count) = 0;
  virtual int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) = 0;
  virtual int32_t readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) = 0;
  virtual bool isEof() const = 0;
  virtual void abort() = 0;
  virtual int32_t getLength(uint64_t& length) const = 0;
  virtual int32_t SetFullSpeed() = 0;
  virtual int32_t SetDefaultSpeed() = 0;
};

class YraAbstractReader : public YraReader {
 public:
  explicit YraAbstractReader(const YraCancel* cancel) : cancel_(cancel) {}
  int32_t read(YraBuffer& buffer, uint64_t* count) override;
  int32_t readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) override;
  using YraReader::read;
  using YraReader::readOffset;
  void abort() override {}
  int32_t checkUserCancelled() const;

 protected:
  const YraCancel* cancel_;
};

class YraFileReader : public YraAbstractReader {
 public:
  // Attempts of a positional read that the kernel answers with "try again".
  static constexpr int kReadAttempts = 60;
  static constexpr uint32_t kRetryDelayMs = 100;

  explicit YraFileReader(const YraCancel* cancel);
  YraFileReader(const char* path, const YraCancel* cancel);
  ~YraFileReader() override;
  YraFileReader(const YraFileReader&) = delete;
  YraFileReader& operator=(const YraFileReader&) = delete;

  int32_t open(const char* path) override;
  int32_t open(const char* path, int64_t offset) override;
  int32_t close() override;
  int32_t seek(int64_t offset, int32_t whence, int64_t* position) override;
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override;
  int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  using YraAbstractReader::read;
  using YraAbstractReader::readOffset;
  bool isEof() const override;
  void abort() override {}
  int32_t getLength(uint64_t& length) const override;
  int32_t SetFullSpeed() override;
  int32_t SetDefaultSpeed() override;
  virtual int32_t reopen();

 private:
  int32_t fd_ = -1;
  yrastring path_;
};

class YraHttpReader : public YraAbstractReader {
 public:
  static constexpr int32_t kIpWaitSeconds = 60;
  // The low-speed floor of every request: a transfer whose receives wait two minutes
  // without bringing 1 KiB for every second of it is cut as a stall is (the library's
  // time-out), which frees the disk the run holds; the action's retry rules follow.
  static constexpr uint32_t kLowSpeedBytes = 1024;
  static constexpr uint64_t kLowSpeedTimeUs = 120'000'000;

  explicit YraHttpReader(const YraCancel* cancel);
  YraHttpReader(YraHttpClient& client, const YraCancel* cancel);
  ~YraHttpReader() override;
  YraHttpReader(const YraHttpReader&) = delete;
  YraHttpReader& operator=(const YraHttpReader&) = delete;

  int32_t open(const char* url) override;
  // Opens a GET at offset (a Range request when offset > 0). The answer must be that
  // range: a 200 to a ranged request, or a 206 starting elsewhere, gives
  // 0x80990029 and nothing is read from it.
  int32_t open(const char* url, int64_t offset) override;
  // Opens a GET that continues bytes kept from an earlier answer, offset of them, whose
  // validator was kept (empty when that answer gave none). The ranged request carries
  // If-Range with the validator. An answer of the whole resource (a 200), or a 206 whose
  // validator is not the kept one (then asked again from 0), means the kept bytes belong
  // to another version: the reader then stands at 0 with the whole resource to read.
  // getPosition() tells where it stands, validator() what the bytes from 0 belong to.
  int32_t openResume(const char* url, int64_t offset, const yrastring& kept);
  // The validator of the version read since the last open: the answer's strong ETag,
  // else its Last-Modified; after a resume whose answer names none, the kept one; empty
  // when nothing names the version.
  const yrastring& validator() const { return validator_; }
  // The length the resource must have, -1 for any: from then on an answer of the whole
  // resource (a 200's Content-Length) or of a part of it (a 206's Content-Range total)
  // that states another gives 0x8099002a and nothing is read from it.
  void expectLength(int64_t length) { expected_ = length; }
  int32_t close() override;
  int32_t seek(int64_t offset, int32_t whence, int64_t* position) override;
  // A count of 0 means the body is complete.
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override;
  int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  using YraAbstractReader::read;
  using YraAbstractReader::readOffset;
  // True once the position reached the end of the resource.
  bool isEof() const override;
  void abort() override {}
  // The length of the whole resource (offset plus the rest a ranged answer carries);
  // 0x80990028 while unknown (a body without a stated length until its end is read).
  int32_t getLength(uint64_t& length) const override;
  int32_t SetFullSpeed() override;
  int32_t SetDefaultSpeed() override;
  virtual int32_t reopen(int64_t offset);

  int32_t getFilename(yrastring& out) { return transaction_.getFileName(out); }
  int32_t getMimetype(yrastring& out) { return transaction_.getMimeType(out); }
  int32_t getRealm(yrastring& out) { return transaction_.getRealm(out); }
  int32_t getResponseHeader(const char* name, yrastring& out) { return transaction_.getResponseHeader(name, out); }
  int64_t getContentLength() const { return length_; }
  int64_t getPosition() const { return position_; }
  const YraHttpTransaction& transaction() const { return transaction_; }
  static int32_t checkScheme(const char* url);
  int32_t setDefaultRequestHeaders(YraHttpTransaction& transaction);
  int32_t setRangeHeader(YraHttpTransaction& transaction, int64_t offset);
  int32_t checkStatusCode(YraHttpTransaction& transaction);
  int32_t destroyTransaction(YraHttpTransaction& transaction);

 private:
  // What checkResponse gives for a 206 of another version than the kept one.
  static constexpr int32_t kVersionChanged = 1;
  // Longest validator kept; a longer one names no version.
  static constexpr size_t kValidatorMax = 512;
  // A GET at offset; with a resume, If-Range carries kept and a whole answer is taken
  // from 0 (the position says so).
  int32_t openAt(const char* url, int64_t offset, const yrastring* kept);
  // Status, range and length of the answer to a request at offset; with a resume, a 200
  // moves the position to 0 and a 206 of another version gives kVersionChanged.
  int32_t checkResponse(int64_t offset, const yrastring* kept);
  // The answer's strong ETag, else its Last-Modified, else empty.
  yrastring answerValidator();
  // 0 when the resource's stated length is the expected one (or none is expected), else
  // 0x8099002a with a line.
  int32_t checkExpected(int32_t status, int64_t length) const;

  YraHttpTransaction transaction_;
  int64_t position_ = -1;
  int64_t length_ = -1;
  int64_t expected_ = -1;
  yrastring validator_;
};

}  // namespace yra
