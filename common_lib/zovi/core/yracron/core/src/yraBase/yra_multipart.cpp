/*
 * Builds a multipart/form-data body and sends it over an HTTP transaction. Parts are queued as
 * text or as file paths, and a file's contents are read only while sending, one block at a time.
 * The length calculation and the sending code walk the same parts and must agree byte for byte.
 * The content type, the length and the delimiters all use the same boundary, so neither it nor the
 * parts may change between those calls.
 */
#include "yra/yra_multipart.h"

#include <cstdio>

#include "http/http.h"
#include "kiv/local_file.h"
#include "platform/kernel.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_http.h"
#include "yra/yra_reader.h"
#include "yra/yra_ut.h"

namespace yra {
namespace {

constexpr char kCrlf[] = "\r\n";
constexpr int kMultipartModule = 0x1010;

// Size of a file as the framework answers it: -1 when it cannot be examined.
int32_t fileSize(const char* path, uint64_t& out) {
  const int64_t size = kiv::LocalFile::GetFileSize(path);
  if (size < 0) return result::kOsRefused;
  out = static_cast<uint64_t>(size);
  return 0;
}

// Sends one piece of the body on the transaction's request.
// An empty piece (an empty text field) sends nothing: the library refuses a send without data.
int32_t sendPiece(YraHttpTransaction& transaction, const void* data, size_t size) {
  if (size == 0) return 0;
  const int32_t rc = tejHttpSendRequest(transaction.requestId(), data, size);
  // A positive result counts as success too, so callers only test for a negative code.
  return rc < 0 ? rc : 0;
}

int32_t sendText(YraHttpTransaction& transaction, const yrastring& text) {
  return sendPiece(transaction, text.data(), text.size());
}

int32_t sendCrlf(YraHttpTransaction& transaction) { return sendPiece(transaction, kCrlf, 2); }

}  // namespace

YraHttpMultiPart::YraHttpMultiPart() { setBoundary(yrastring()); }

void YraHttpMultiPart::setBoundary(const yrastring& boundary) {
  if (!boundary.empty()) {
    boundary_ = boundary;
    return;
  }
  const uint64_t t = YraUT::getProcessTime();
  // The product wraps modulo 2^64. Its two halves print as 16 hex digits, high half first, which
  // fit the array with their terminator.
  const uint64_t square = t * t;
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08x%08x", static_cast<unsigned>(square >> 32),
                static_cast<unsigned>(square & 0xffffffffu));
  // These dashes belong to the boundary itself, 18 characters in all. sendRequest puts two more in
  // front, so a delimiter then starts with four.
  boundary_ = "--";
  boundary_ += digits;
}

void YraHttpMultiPart::pushBack(BodyType type, const yrastring& body, const yralist<yrastring>& headers) {
  Part part;
  part.type = type;
  part.body = body;
  part.headers = headers;
  parts_.push_back(std::move(part));
}

void YraHttpMultiPart::pushBackFormDataString(const yrastring& name, const yrastring& value) {
  yralist<yrastring> headers;
  headers.push_back("Content-Disposition: form-data; name=\"" + name + "\"");
  pushBack(kText, value, headers);
}

// The part keeps the path as its body, so the file must still be readable when it is measured and
// again when it is sent.
void YraHttpMultiPart::pushBackFormDataFile(const yrastring& name, const yrastring& path,
                                            const yrastring& contentType) {
  yralist<yrastring> headers;
  headers.push_back("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                    YraUT::getFileBaseName(path.c_str()) + "\"");
  if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
  headers.push_back("Content-Transfer-Encoding: binary");
  pushBack(kFile, path, headers);
}

int32_t YraHttpMultiPart::getContentType(yrastring& out) const {
  out = "multipart/form-data; boundary=" + boundary_;
  return 0;
}

// Mirrors Part::sendRequest: each header line with its CRLF, the blank line, the content and a
// closing CRLF. One 10-byte header with 5 bytes of text gives 10 + 2 + 2 + 5 + 2 = 21.
int32_t YraHttpMultiPart::Part::getContentLength(uint64_t& out) const {
  uint64_t total = 0;
  for (const yrastring& line : headers) total += line.size() + 2;
  total += 2;
  uint64_t content = body.size();
  if (type == kFile) {
    const int32_t rc = fileSize(body.c_str(), content);
    if (rc < 0) return rc;
  }
  out = total + content + 2;
  return 0;
}

int32_t YraHttpMultiPart::getContentLength(uint64_t& out) const {
  if (parts_.empty()) {
    out = 0;
    return 0;
  }
  uint64_t total = 0;
  for (const Part& part : parts_) {
    uint64_t n = 0;
    const int32_t rc = part.getContentLength(n);
    if (rc < 0) return rc;
    total += n;
  }
  // Each part is preceded by two dashes, the boundary and a CRLF, boundary + 4 bytes. The closing
  // delimiter ends in two more dashes, hence the extra 2. With one part and an 18-character
  // boundary the framing is 2 * 22 + 2 = 46 bytes.
  out = total + (parts_.size() + 1) * (boundary_.size() + 4) + 2;
  return 0;
}

int32_t YraHttpMultiPart::setRequestHeader(YraHttpTransaction& transaction) const {
  yrastring type;
  getContentType(type);
  return transaction.setRequestHeader("Content-type", type.c_str());
}

int32_t YraHttpMultiPart::Part::sendRequest(YraHttpTransaction& transaction, YraHttpProgress* progress) const {
  int32_t rc = 0;
  for (const yrastring& line : headers) {
    if ((rc = sendText(transaction, line)) < 0 || (rc = sendCrlf(transaction)) < 0) return rc;
  }
  if ((rc = sendCrlf(transaction)) < 0) return rc;
  if (type == kText) {
    if ((rc = sendText(transaction, body)) < 0) return rc;
    return sendCrlf(transaction);
  }
  YraBuffer block;
  if (block.resize(kBlockSize) != 0) return result::kNoMemory;
  YraFileReader reader(body.c_str(), nullptr);
  uint64_t size = 0;
  rc = fileSize(body.c_str(), size);
  if (rc < 0) return rc;
  // Progress covers this file's content alone: headers, delimiters and text parts are not
  // reported, and each file part sets a new total.
  if (progress != nullptr) progress->setTotal(static_cast<uint32_t>(size));
  uint64_t offset = 0;
  while (offset < size) {
    // The last request is cut to what is left of the measured size, so a file that grows meanwhile
    // cannot exceed the announced length.
    const uint64_t want = size - offset < kBlockSize ? size - offset : kBlockSize;
    uint64_t got = 0;
    rc = reader.readOffset(block.begin(), want, static_cast<int64_t>(offset), &got);
    if (rc < 0) return rc;
    if (got == 0) {
      // The file shrank after it was measured: the announced length cannot be met.
      yraErrorLine(kMultipartModule, 1, "%llx\n", static_cast<unsigned long long>(offset));
      return result::kInternal;
    }
    if ((rc = sendPiece(transaction, block.begin(), got)) < 0) return rc;
    if (progress != nullptr) progress->appnedSize(static_cast<uint32_t>(got));
    // Advances by what was really read, so a short read is continued from where it stopped.
    offset += got;
  }
  return sendCrlf(transaction);
}

int32_t YraHttpMultiPart::sendRequest(YraHttpTransaction& transaction) const {
  if (parts_.empty()) return 0;
  const yrastring delimiter = "--" + boundary_;
  int32_t rc = 0;
  for (const Part& part : parts_) {
    if ((rc = sendText(transaction, delimiter)) < 0 || (rc = sendCrlf(transaction)) < 0) return rc;
    if ((rc = part.sendRequest(transaction, progress_)) < 0) return rc;
  }
  if ((rc = sendText(transaction, delimiter)) < 0) return rc;
  return sendPiece(transaction, "--\r\n", 4);
}

}  // namespace yra
