// The split-package reader: a manifest of pieces read as one package.
#include "yra/yra_multipackage_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "host/hex.h"
#include "json/parser.h"
#include "json/value.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_http_url.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

constexpr int kModule = 0x1205;

bool equalNoCase(const yrastring& a, const yrastring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Scheme, host and port of a URL; false for a path or a text that is no URL.
bool origin(const char* url, YraHttpUriElement& out) {
  return url != nullptr && YraHttpUri::Parse(url, out) == 0 && !out.scheme.empty() && !out.hostname.empty();
}

bool sameOrigin(const YraHttpUriElement& a, const YraHttpUriElement& b) {
  return equalNoCase(a.scheme, b.scheme) && equalNoCase(a.hostname, b.hostname) && a.port == b.port;
}

yrastring toText(const tej::Json::String& s) { return yrastring(s.data(), s.size()); }

int32_t refuse(int step, const char* why) {
  yraErrorLine(kModule, step, "split manifest refused: %s\n", why);
  return result::kInvalidArgument;
}

}  // namespace

YraMultipackageReader::YraMultipackageReader(YraReader& source, const yrastring& query)
    : source_(source), query_(query) {}

YraMultipackageReader::~YraMultipackageReader() = default;

int32_t YraMultipackageReader::SetHfsManifest(const char* text, const char* manifestUrl) {
  if (text == nullptr) return result::kInvalidArgument;
  try {
    tej::Json::Value root;
    const int rc = tej::Json::Parser::parse(root, text, static_cast<uint32_t>(std::strlen(text)));
    if (rc < 0) {
      yraErrorLine(kModule, 1, "%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    const uint32_t announced = YraJsonUT::ToUInteger32(root["numberOfSplitFiles"]);
    if (announced == 0) return refuse(2, "no piece count");
    if (announced > kMaxPieces) return refuse(3, "piece count above the bound");
    const tej::Json::Value& list = root["pieces"];
    if (list.getType() != tej::Json::kValueTypeArray) return refuse(4, "no piece list");
    const tej::Json::Array& items = list.getArray();
    if (items.size() > kMaxPieces) return refuse(3, "piece list above the bound");
    if (items.size() < announced) return refuse(5, "fewer pieces listed than announced");

    YraHttpUriElement home;
    const bool filter = manifestUrl != nullptr;
    const bool homeKnown = filter && origin(manifestUrl, home);

    yravector<Source> pieces;
    pieces.reserve(items.size());
    uint64_t end = 0;
    for (const tej::Json::Value& item : items) {
      Source piece;
      if (item["url"].getType() != tej::Json::kValueTypeString) return refuse(6, "piece without URL");
      piece.url = toText(item["url"].getString());
      if (piece.url.empty()) return refuse(6, "piece without URL");
      piece.fileSize = YraJsonUT::ToUInteger64(item["fileSize"]);
      piece.fileOffset = YraJsonUT::ToUInteger64(item["fileOffset"]);
      if (announced == 1 && piece.fileOffset != 0) {
        yraErrorLine(kModule, 7, "split manifest refused: single piece not at 0\n");
        return result::kNoPieces;
      }
      // Pieces must follow each other from 0 without gap or overlap; the package length
      // must stay a valid signed offset.
      if (piece.fileOffset != end) return refuse(8, "pieces leave a gap or overlap");
      constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (piece.fileSize > kLimit - end) return refuse(9, "package length out of range");
      end += piece.fileSize;
      if (filter) {
        YraHttpUriElement at;
        piece.withQuery = homeKnown && origin(piece.url.c_str(), at) && sameOrigin(home, at);
      }
      pieces.push_back(std::move(piece));
    }
    packageDigest_ = toText(root["packageDigest"].getString());
    pieces_.swap(pieces);
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (const std::length_error&) {
    return result::kNoMemory;
  }
  current_ = pieces_.size();
  position_ = 0;
  streaming_ = false;
  return 0;
}

yrastring YraMultipackageReader::pieceUrl(const Source& piece) const {
  return piece.withQuery ? piece.url + query_ : piece.url;
}

int32_t YraMultipackageReader::openCurrent(uint64_t offsetInPiece) {
  try {
    const yrastring url = pieceUrl(pieces_[current_]);
    if (offsetInPiece == 0) return source_.open(url.c_str());
    return source_.open(url.c_str(), static_cast<int64_t>(offsetInPiece));
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
}

int32_t YraMultipackageReader::open(const char*) {
  if (pieces_.empty()) return result::kNoPieces;
  current_ = 0;
  // The position follows the piece that is open, so that reads count from its start.
  position_ = pieces_[0].fileOffset;
  const int32_t rc = openCurrent(0);
  streaming_ = rc >= 0;
  return rc;
}

int32_t YraMultipackageReader::open(const char*, int64_t offset) {
  if (pieces_.empty()) return result::kNoPieces;
  if (offset < 0) return result::kNotSupported;
  const int32_t rc = seekSet(static_cast<uint64_t>(offset));
  return rc > 0 ? 0 : rc;
}

int32_t YraMultipackageReader::close() {
  streaming_ = false;
  return source_.close();
}

int32_t YraMultipackageReader::seek(int64_t offset, int32_t whence, int64_t* position) {
  if (whence != 0 || offset < 0) return result::kNotSupported;
  const int32_t rc = seekSet(static_cast<uint64_t>(offset));
  if (rc >= 0 && position != nullptr) *position = static_cast<int64_t>(position_);
  return rc;
}

int32_t YraMultipackageReader::seekSet(uint64_t p) {
  if (pieces_.empty()) return result::kNoPieces;
  // The pieces are contiguous and ordered (SetHfsManifest refuses anything else): the
  // one holding p is the last whose offset is not above it, unless p lies past the end.
  // Empty pieces share the next piece's offset and are never picked.
  auto after = std::upper_bound(pieces_.begin(), pieces_.end(), p,
                                [](uint64_t v, const Source& s) { return v < s.fileOffset; });
  const size_t index = static_cast<size_t>(after - pieces_.begin());
  if (index > 0 && pieceEnd(index - 1) > p) {
    // Reading on from where the open piece stands needs no new request.
    if (streaming_ && current_ == index - 1 && position_ == p) return 0;
    current_ = index - 1;
    position_ = p;
    const int32_t rc = openCurrent(p - pieces_[current_].fileOffset);
    streaming_ = rc >= 0;
    return rc;
  }
  streaming_ = false;
  current_ = pieces_.size();
  position_ = pieceEnd(pieces_.size() - 1);
  return source_.close();
}

int32_t YraMultipackageReader::read(void* buffer, uint64_t size, uint64_t* count) {
  if (buffer == nullptr || size == 0) return result::kInvalidArgument;
  if (isEof()) return result::kReadEnd;
  // Whatever stops this read leaves the source where only a new open can tell.
  streaming_ = false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  uint64_t asked = size;
  for (;;) {
    // Never read beyond the current piece: a piece file longer than its entry must not
    // lend its extra bytes to the next piece's range.
    const uint64_t room = pieceEnd(current_) - position_;
    const uint64_t want = std::min(asked, room);
    // A source may answer with fewer bytes than asked (a network read ends with what
    // has arrived): read on until the piece's share is whole or the source has no more.
    uint64_t got = 0;
    while (got < want) {
      uint64_t n = 0;
      const int32_t rc = source_.read(out + got, want - got, &n);
      if (rc < 0) return rc;
      if (n == 0) break;
      got += n > want - got ? want - got : n;
    }
    position_ += got;
    total += got;
    out += got;
    if (position_ < pieceEnd(current_)) {
      if (got == asked) break;
      yraErrorLine(kModule, 10, "piece %u ended early\n", static_cast<unsigned>(current_));
      return result::kReadEnd;
    }
    ++current_;
    if (current_ == pieces_.size()) break;
    const int32_t rc = openCurrent(0);
    if (rc < 0) return rc;
    if (got == asked) break;
    asked -= got;
  }
  if (count != nullptr) *count = total;
  streaming_ = current_ < pieces_.size();
  return 0;
}

int32_t YraMultipackageReader::read(YraBuffer& buffer, uint64_t* count) {
  return read(buffer.data(), buffer.size(), count);
}

int32_t YraMultipackageReader::readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) {
  if (offset < 0) return result::kNotSupported;
  int32_t rc = seekSet(static_cast<uint64_t>(offset));
  if (rc < 0) return rc;
  rc = read(buffer, size, count);
  return rc > 0 ? 0 : rc;
}

int32_t YraMultipackageReader::readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) {
  return readOffset(buffer.data(), buffer.size(), offset, count);
}

bool YraMultipackageReader::isEof() const { return current_ >= pieces_.size(); }

void YraMultipackageReader::abort() {
  if (!pieces_.empty()) source_.abort();
}

int32_t YraMultipackageReader::getLength(uint64_t& length) const {
  length = pieces_.empty() ? 0 : pieceEnd(pieces_.size() - 1);
  return 0;
}

int32_t YraMultipackageReader::SetFullSpeed() { return source_.SetFullSpeed(); }
int32_t YraMultipackageReader::SetDefaultSpeed() { return source_.SetDefaultSpeed(); }

int32_t YraMultipackageReader::VerifyPkgDigest(const uint8_t (&expected)[kDigestSize]) const {
  if (packageDigest_.empty()) return 0;
  if (packageDigest_.size() != kDigestSize * 2) return result::kDigestLength;
  uint8_t digest[kDigestSize];
  for (size_t i = 0; i < kDigestSize; ++i) {
    const int hi = host::hexDigit(packageDigest_[2 * i]);
    const int lo = host::hexDigit(packageDigest_[2 * i + 1]);
    if (hi < 0 || lo < 0) return result::kDigestNotHex;
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::memcmp(digest, expected, kDigestSize) == 0 ? 0 : result::kPieceDigestMismatch;
}

}  // namespace yra
