// multipart/form-data request bodies of text and file fields: measured exactly before
// sending, then sent piece by piece through a transaction, file contents in blocks.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"

namespace yra {

class YraHttpProgress;
class YraHttpTransaction;

class YraHttpMultiPart {
 public:
  enum BodyType : int32_t { kText = 0, kFile = 1 };
  static constexpr uint32_t kBlockSize = 8192;

  struct Part {
    BodyType type = kText;
    yrastring body;  // the content, or the path of the file
    yralist<yrastring> headers;
    int32_t getContentLength(uint64_t& out) const;
    int32_t sendRequest(YraHttpTransaction& transaction, YraHttpProgress* progress) const;
  };

  YraHttpMultiPart();
  // An empty text generates a boundary from the process time.
  void setBoundary(const yrastring& boundary);
  const yrastring& getBoundary() const { return boundary_; }
  void pushBack(BodyType type, const yrastring& body, const yralist<yrastring>& headers);
  void pushBackFormDataString(const yrastring& name, const yrastring& value);
  void pushBackFormDataFile(const yrastring& name, const yrastring& path, const yrastring& contentType);
  int32_t getContentType(yrastring& out) const;
  int32_t getContentLength(uint64_t& out) const;
  int32_t setRequestHeader(YraHttpTransaction& transaction) const;
  int32_t sendRequest(YraHttpTransaction& transaction) const;

 private:
  yralist<Part> parts_;
  yrastring boundary_;
  YraHttpProgress* progress_ = nullptr;
};

}  // namespace yra
