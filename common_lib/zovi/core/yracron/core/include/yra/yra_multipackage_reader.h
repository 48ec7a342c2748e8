// A package stored as several piece files, presented as one reader whose offsets are
// package offsets. The pieces come from a JSON manifest; each is fetched through the
// source reader (HTTP or local file), the next one opened whenever a read crosses a
// piece boundary.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_reader.h"

namespace yra {

class YraMultipackageReader : public YraReader {
 public:
  // Most pieces a manifest may list; a larger count is refused before anything is
  // reserved for it.
  static constexpr uint32_t kMaxPieces = 4096;
  static constexpr size_t kDigestSize = 32;

  struct Source {
    yrastring url;
    uint64_t fileOffset = 0;
    uint64_t fileSize = 0;
    bool withQuery = true;  // the query is appended to this piece's URL
  };

  // query: appended to the URL of every piece on the manifest's host (see
  // SetHfsManifest). The source reader is not owned.
  YraMultipackageReader(YraReader& source, const yrastring& query);
  ~YraMultipackageReader() override;
  YraMultipackageReader(const YraMultipackageReader&) = delete;
  YraMultipackageReader& operator=(const YraMultipackageReader&) = delete;

  int32_t open(const char* path) override;
  int32_t open(const char* path, int64_t offset) override;
  int32_t close() override;
  int32_t seek(int64_t offset, int32_t whence, int64_t* position) override;
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override;
  int32_t read(YraBuffer& buffer, uint64_t* count) override;
  int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  int32_t readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) override;
  bool isEof() const override;
  void abort() override;
  int32_t getLength(uint64_t& length) const override;
  int32_t SetFullSpeed() override;
  int32_t SetDefaultSpeed() override;
  virtual int32_t seekSet(uint64_t position);

  // Replaces the pieces with those of the manifest text. The pieces must follow each
  // other from offset 0 without gap or overlap, every piece needs a URL, the count must
  // be announced, at most kMaxPieces and not above the number listed, and the package
  // must fit a signed 64-bit length; otherwise 0x80990004 and the pieces stay as they
  // were. manifestUrl (may be null): where the manifest came from; the query then goes
  // only to pieces on the same scheme, host and port. Without it (a manifest built
  // locally from the package URL) every piece gets the query.
  int32_t SetHfsManifest(const char* text, const char* manifestUrl = nullptr);
  // 0 when the manifest carries no digest or its digest equals expected.
  int32_t VerifyPkgDigest(const uint8_t (&expected)[kDigestSize]) const;

  const yravector<Source>& pieces() const { return pieces_; }
  uint64_t position() const { return position_; }

 private:
  int32_t openCurrent(uint64_t offsetInPiece);
  yrastring pieceUrl(const Source& piece) const;
  uint64_t pieceEnd(size_t index) const { return pieces_[index].fileOffset + pieces_[index].fileSize; }

  YraReader& source_;
  yravector<Source> pieces_;
  size_t current_ = 0;  // pieces_.size(): past the last piece
  uint64_t position_ = 0;
  // The open piece stands at position_ after a whole read: a read there goes on
  // without reopening it.
  bool streaming_ = false;
  yrastring query_;
  yrastring packageDigest_;
};

}  // namespace yra
