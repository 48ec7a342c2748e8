// A request whose connection receives from a fixed byte buffer instead of a socket, so
// the response reader and the chunk decoder can be fed arbitrary bytes. When the bytes
// run out the next receive fails (no socket), which ends every loop.
#pragma once

#include <cstdint>
#include <vector>

#include "http/http.h"
#include "internal.h"

namespace oxa::http::fuzz {

class BufferedRequest {
 public:
  BufferedRequest(const uint8_t* data, size_t size, int32_t http09) : bytes_(data, data + size) {
    static const int32_t ctx = tejHttpInit(0, 0, 1 << 20);
    static const int32_t tmpl = tejHttpCreateTemplate(ctx, nullptr, 2, 0);
    static const int32_t conn = tejHttpCreateConnection(tmpl, "fuzz.local", "http", 80, 1);
    id_ = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
    r_ = _tejHttpGetRequest(id_);
    c_ = _tejHttpGetCurrentConnectionFromRequest(r_);
    savedBuf_ = c_->rbuf;
    savedSize_ = c_->rsize;
    if (bytes_.empty()) bytes_.push_back(0);
    c_->rbuf = bytes_.data();
    c_->rsize = static_cast<int32_t>(bytes_.size());
    c_->rpos = 0;
    c_->rend = static_cast<int32_t>(size);
    c_->state = kConnInUse;
    r_->s.http09 = http09;
    r_->state = kReqRecvHeader;
  }
  ~BufferedRequest() {
    c_->rbuf = savedBuf_;
    c_->rsize = savedSize_;
    c_->rpos = c_->rend = 0;
    c_->peerClosed = 0;
    c_->state = kConnNone;
    r_->state = kReqDone;
    _tejHttpDecrementReqRefOnCtx(r_);
    tejHttpDeleteRequest(id_);
  }
  Request* request() { return r_; }
  int32_t id() const { return id_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t id_ = 0;
  Request* r_ = nullptr;
  Connection* c_ = nullptr;
  uint8_t* savedBuf_ = nullptr;
  int32_t savedSize_ = 0;
};

}  // namespace oxa::http::fuzz
