// The flat public entries that forward to the engine, the body reader, the header lists,
// the parameters and the epoll handles after the entry check.
#include <cstring>

#include "internal.h"

using namespace oxa::http;

namespace {

// Runs fn on a found and locked request.
template <typename Fn>
int32_t withRequest(int32_t id, Fn fn) {
  // The lookup takes a reference that keeps the request alive while fn runs. It is dropped after
  // the unlock, because the lock is a member of the request and must not be touched once the
  // reference is gone. An early return inside fn leaves just the lambda, so each path of fn still
  // reaches the unlock and the release.
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  r->lock.lock();
  const int32_t rc = fn(r);
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return rc;
}

// Engine calls may return a positive value on success, while the public entries that use this
// promise 0 or an error. Error codes such as 0x80431068 have the top bit set, so as int32_t they
// are negative and pass through unchanged.
int32_t zeroOnSuccess(int32_t r) { return r < 0 ? r : 0; }

// Passes the address of a 4-byte value to the parameter setter. Unlike setValue it makes no range
// check, so 0 and negative numbers reach the setter.
int32_t setWord(int32_t id, Param num, int32_t v) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpSetParam(id, num, &v, 4, nullptr, 0);
}

// The number itself travels in the pointer argument, not the address of a variable, so 0 would
// arrive as a null pointer and is refused here. The upper bound keeps the value positive as a
// signed 32-bit number: 30000000 passes, 0x80000000 gives INVALID.
int32_t setValue(int32_t id, Param num, uint32_t v) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (v == 0 || v > 0x7fffffffu) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpSetParam(id, num, reinterpret_cast<const void*>(static_cast<intptr_t>(v)), 4, nullptr, 0);
}

// The result of the entry check comes before the test of out, so a call that fails both reports
// the entry check's code.
int32_t getWord(int32_t id, Param num, int32_t* out) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!out) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpGetParam(id, num, out, 4, nullptr, 0);
}

// The function and the user argument go in the setter's two value slots as one call, so both are
// replaced together. A null function is handed on, not refused here.
int32_t setCallback(int32_t id, Param num, void* fn, void* user) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpSetParam(id, num, fn, 4, user, 4);
}

// Reads the option word, changes the asked bits and writes the whole word back. With 0x05 stored,
// enabling 0x02 writes 0x07, and disabling 0x04 writes 0x01.
int32_t changeOptions(int32_t id, uint32_t options, uint32_t allowed, bool enable) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // One bit outside the allowed mask refuses the whole call before anything is read or written,
  // for disabling as well as enabling.
  if (options & ~allowed) return TEJ_HTTP_ERROR_INVALID;
  int32_t cur = 0;
  if (int32_t r = _tejHttpGetParam(id, Param::kHttpsOptions, &cur, 4, nullptr, 0); r != 0) return r;
  const uint32_t v = enable ? (static_cast<uint32_t>(cur) | options) : (static_cast<uint32_t>(cur) & ~options);
  const auto w = static_cast<int32_t>(v);
  return _tejHttpSetParam(id, Param::kHttpsOptions, &w, 4, nullptr, 0);
}

}  // namespace

int32_t tejHttpDeleteRequest(int32_t reqId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpDeleteRequest(reqId);
}

int32_t tejHttpSendRequest(int32_t reqId, const void* postData, size_t size) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The engine takes a 32-bit size. Without this test 0x100000000 would be cut to 0 and the
  // request would go out as if it had no body.
  if (size > 0xffffffffu) return TEJ_HTTP_ERROR_INVALID;
  return zeroOnSuccess(_tejHttpSendRequest(reqId, postData, static_cast<uint32_t>(size)));
}

int32_t tejHttpReadData(int32_t reqId, void* data, size_t size) {
  // These two tests come before the entry check, so a library that is not started, and then a null
  // buffer, are reported ahead of whatever the entry check finds.
  if (!libraryStarted()) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (!data) return TEJ_HTTP_ERROR_INVALID;
  if (int32_t r = entryCheck(); r != 0) return r;
  // The byte count comes back as an int32_t in which negative values are errors, so one call may
  // not ask for more than 0x7fffffff bytes. A larger buffer is not an error: the caller gets at
  // most that much and calls again.
  if (size > 0x7fffffff) size = 0x7fffffff;
  return _tejHttpReadData(reqId, data, size);
}

int32_t tejHttpAbortRequest(int32_t reqId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The flag passed to the engine is the sole difference from tejHttpAbortRequestForce, which
  // passes true.
  return zeroOnSuccess(_tejHttpAbortRequest(reqId, false));
}

int32_t tejHttpAbortRequestForce(int32_t reqId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return zeroOnSuccess(_tejHttpAbortRequest(reqId, true));
}

int32_t tejHttpGetStatusCode(int32_t reqId, int32_t* statusCode) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!statusCode) return TEJ_HTTP_ERROR_INVALID;
  return withRequest(reqId, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    const int32_t e = _tejHttpRequestHasResponseHeader(r);
    if (e != 0 || r->state == kReqFailed) return e;
    *statusCode = r->status;
    return 0;
  });
}

// Answers from what the response has told so far, without waiting for the header. A failed request
// reports its stored error, and both outputs then stay unwritten.
int32_t tejHttpGetResponseContentLength(int32_t reqId, int32_t* result, uint64_t* contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!result || !contentLength) return TEJ_HTTP_ERROR_INVALID;
  return withRequest(reqId, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    if (r->state == kReqFailed) return r->lastError;
    // Only a request not yet sent is refused: from the first step on, what the response
    // has told so far is the answer (nothing yet reads as no length).
    if (r->state == kReqCreated) return TEJ_HTTP_ERROR_BEFORE_RESPONSE;
    // A content-encoded body is decoded before the caller gets it, so the length on the wire would
    // be misleading. A response with a length of 1000 and a content encoding therefore reports 0
    // with NOT_FOUND, or with CHUNKENC when it is chunked.
    if (r->respLengthKnown && !r->contentEncoded) {
      *result = TEJ_HTTP_CONTENTLEN_EXIST;
      *contentLength = r->respLength;
    } else {
      *contentLength = 0;
      *result = r->chunked ? TEJ_HTTP_CONTENTLEN_CHUNKENC : TEJ_HTTP_CONTENTLEN_NOT_FOUND;
    }
    return 0;
  });
}

int32_t tejHttpGetAllResponseHeaders(int32_t reqId, char** header, size_t* headerSize) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!header || !headerSize) return TEJ_HTTP_ERROR_INVALID;
  return withRequest(reqId, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    const int32_t e = _tejHttpRequestHasResponseHeader(r);
    if (e != 0 || r->state == kReqFailed) return e;
    // The length of the raw header block, without a terminator. The size given to the caller is
    // one larger because it counts the added zero byte: 200 header bytes are reported as 201.
    const auto len = static_cast<size_t>(r->respHeaderLen);
    // The copy is made on the first call and kept in the request, so later calls return the same
    // pointer. The request owns this memory; the caller must not free it.
    if (!r->respHeaderCopy) {
      // Taken from the memory of the context the request belongs to, so running out shows as
      // NO_MEMORY. The outputs are not yet written at that point.
      r->respHeaderCopy = static_cast<char*>(_tejHttpCtxMalloc(ctxOfId(r->h.id), len + 1));
      if (!r->respHeaderCopy) return TEJ_HTTP_ERROR_NO_MEMORY;
      std::memcpy(r->respHeaderCopy, r->respBuf, len);
      r->respHeaderCopy[len] = '\0';
    }
    *header = r->respHeaderCopy;
    *headerSize = len + 1;
    return 0;
  });
}

int32_t tejHttpSetRequestContentLength(int32_t reqId, uint64_t contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return withRequest(reqId, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    // The length belongs to the request header, so it can be changed just while the request is in
    // its created state; afterwards the call gives BUSY and leaves the old value.
    if (r->state != kReqCreated) return TEJ_HTTP_ERROR_BUSY;
    r->contentLength = contentLength;
    return 0;
  });
}

int32_t tejHttpGetLastErrno(int32_t reqId, int32_t* errNum) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!errNum) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpGetLastErrnoFromReq(reqId, errNum);
}

int32_t tejHttpWaitRequest(TejHttpEpollHandle eh, TejHttpWaitEvent* list, int32_t number, int32_t timeoutUs) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpWaitRequest(eh, list, number, timeoutUs);
}

int32_t tejHttpAbortWaitRequest(TejHttpEpollHandle eh) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpAbortWaitRequest(eh);
}

int32_t tejHttpAddRequestHeader(int32_t id, const char* name, const char* value, uint32_t mode) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // Modes 0 and 1 are accepted here, while the raw variant below takes 1 alone.
  if (mode > 1) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpAddExtraHeaderById(id, name, value, static_cast<int32_t>(mode));
}

int32_t tejHttpAddRequestHeaderRaw(int32_t id, const char* header, uint32_t mode) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (mode != 1) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpAddExtraHeaderRawById(id, header, 1);
}

int32_t tejHttpRemoveRequestHeader(int32_t id, const char* name) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpDeleteHttpHeaderById(id, name);
}

int32_t tejHttpRequestGetAllHeaders(int32_t reqId, TejHttpHeaderPair* pairs, int32_t* count, char* buffer,
                                    size_t* size) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // Either pointer may be null, so a caller can ask for the count without the pairs, but a call
  // with neither has nowhere to put a result.
  if (!pairs && !count) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpGetAllHeaderById(reqId, pairs, count, buffer, size);
}

int32_t tejHttpSetAutoRedirect(int32_t id, int32_t enable) { return setWord(id, Param::kAutoRedirect, enable); }
int32_t tejHttpGetAutoRedirect(int32_t id, int32_t* enable) { return getWord(id, Param::kAutoRedirect, enable); }
int32_t tejHttpSetRedirectCallback(int32_t id, TejHttpRedirectCallback cbfunc, void* userArg) {
  return setCallback(id, Param::kRedirectCallback, reinterpret_cast<void*>(cbfunc), userArg);
}
int32_t tejHttpSetResolveRetry(int32_t id, int32_t retry) {
  // Negative counts are caught before the cast to unsigned. Accepted counts run from 1 to
  // 0x7fffffff, since setValue refuses 0.
  if (retry < 0) return libraryStarted() ? TEJ_HTTP_ERROR_INVALID : TEJ_HTTP_ERROR_NOT_INITIALIZED;
  return setValue(id, Param::kResolveRetries, static_cast<uint32_t>(retry));
}
// This and the next three time-outs are in microseconds and share the range of setValue: 5000000
// is five seconds, 0 is refused, and the largest value is about 2147 seconds.
int32_t tejHttpSetResolveTimeOut(int32_t id, uint32_t usec) { return setValue(id, Param::kResolveTimeout, usec); }
int32_t tejHttpSetConnectTimeOut(int32_t id, uint32_t usec) { return setValue(id, Param::kConnectTimeout, usec); }
int32_t tejHttpSetSendTimeOut(int32_t id, uint32_t usec) { return setValue(id, Param::kSendTimeout, usec); }
int32_t tejHttpSetRecvTimeOut(int32_t id, uint32_t usec) { return setValue(id, Param::kRecvTimeout, usec); }
namespace {
// A 64-bit setting of a template, connection or request.
struct WideSetting {
  // A pointer to member names the field to write, so one function serves each 64-bit setting. A
  // new one needs just another one-line entry that passes its member.
  uint64_t Settings::*member;
  uint64_t value;
};
int32_t setWide(int32_t id, uint64_t Settings::*member, uint64_t value) {
  if (int32_t r = entryCheck(); r != 0) return r;
  WideSetting w{member, value};
  // The lambda captures nothing and gets its data through arg, the form withSettings takes
  // together with the untyped pointer. No range is checked, so 0 is stored like any other value.
  return withSettings(id, [](Settings* s, void* arg) {
    const auto* x = static_cast<const WideSetting*>(arg);
    s->*(x->member) = x->value;
    return 0;
  }, &w);
}
}  // namespace
int32_t tejHttpSetTotalTimeOut(int32_t id, uint64_t usec) { return setWide(id, &Settings::totalTimeoutUs, usec); }
int32_t tejHttpSetResponseBodyMaxSize(int32_t id, uint64_t bytes) { return setWide(id, &Settings::bodyMax, bytes); }
namespace {
// Carries both halves of the limit through the single untyped argument, so the rate and its time
// are stored in the same visit to the settings.
struct LowSpeed {
  uint32_t bytesPerSecond;
  uint64_t usec;
};
}  // namespace
int32_t tejHttpSetLowSpeedLimit(int32_t id, uint32_t bytesPerSecond, uint64_t usec) {
  if (int32_t r = entryCheck(); r != 0) return r;
  LowSpeed l{bytesPerSecond, usec};
  return withSettings(id, [](Settings* s, void* arg) {
    const auto* x = static_cast<const LowSpeed*>(arg);
    s->lowSpeedBytes = x->bytesPerSecond;
    s->lowSpeedTimeUs = x->usec;
    return 0;
  }, &l);
}
int32_t tejHttpSetNonblock(int32_t id, int32_t enable) { return setWord(id, Param::kNonBlocking, enable); }
int32_t tejHttpGetNonblock(int32_t id, int32_t* enable) { return getWord(id, Param::kNonBlocking, enable); }
int32_t tejHttpSetEpollId(int32_t id, int32_t epollId, int32_t userData) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The epoll id goes in the first value slot and the caller's data in the second, so one
  // parameter holds the pair.
  return _tejHttpSetParam(id, Param::kEpollId, &epollId, 4, &userData, 4);
}
int32_t tejHttpGetEpollId(int32_t id, int32_t* epollId, int32_t* userData) {
  (void)userData;
  return getWord(id, Param::kEpollId, epollId);
}
int32_t tejHttpSetCookieEnabled(int32_t id, int32_t enable) { return setWord(id, Param::kCookies, enable); }
int32_t tejHttpGetCookieEnabled(int32_t id, int32_t* enable) { return getWord(id, Param::kCookies, enable); }
int32_t tejHttpSetCookieSendCallback(int32_t id, TejHttpCookieSendCallback cbfunc, void* userArg) {
  return setCallback(id, Param::kCookieSendCallback, reinterpret_cast<void*>(cbfunc), userArg);
}
int32_t tejHttpSetCookieRecvCallback(int32_t id, TejHttpCookieRecvCallback cbfunc, void* userArg) {
  return setCallback(id, Param::kCookieRecvCallback, reinterpret_cast<void*>(cbfunc), userArg);
}
// The mask 0x3f admits the six lowest bits. The private variants use 0xd3f, which adds 0x100,
// 0x400 and 0x800; a bit such as 0x200 is refused by both.
int32_t tejHttpsEnableOption(int32_t id, uint32_t options) { return changeOptions(id, options, 0x3f, true); }
int32_t tejHttpsDisableOption(int32_t id, uint32_t options) { return changeOptions(id, options, 0x3f, false); }
int32_t tejHttpsEnableOptionPrivate(int32_t id, uint32_t options) { return changeOptions(id, options, 0xd3f, true); }
int32_t tejHttpsDisableOptionPrivate(int32_t id, uint32_t options) { return changeOptions(id, options, 0xd3f, false); }
int32_t tejHttpSetIfMode(int32_t id, uint8_t mode) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // This parameter is one byte wide, so its size is given as 1 both here and in the getter; the
  // 4-byte helpers above would read or write past it.
  return _tejHttpSetParam(id, Param::kIfMode, &mode, 1, nullptr, 0);
}
int32_t tejHttpGetIfMode(int32_t id, uint8_t* mode) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!mode) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpGetParam(id, Param::kIfMode, mode, 1, nullptr, 0);
}
int32_t tejHttpSetIcmOption(int32_t id, int32_t value) { return setWord(id, Param::kIcmOption, value); }
int32_t tejHttpGetIcmOption(int32_t id, int32_t* value) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!value) return TEJ_HTTP_ERROR_INVALID;
  // Reads the field straight from the request instead of asking the parameter store, so the id has
  // to be one that the request lookup accepts.
  return withRequest(id, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    *value = r->icmOption;
    return 0;
  });
}
int32_t tejHttpSetAcceptEncodingGZIPEnabled(int32_t id, int32_t enable) { return setWord(id, Param::kAcceptGzip, enable); }
int32_t tejHttpGetAcceptEncodingGZIPEnabled(int32_t id, int32_t* enable) { return getWord(id, Param::kAcceptGzip, enable); }
int32_t tejHttpSetDefaultAcceptEncodingGZIPEnabled(int32_t enable) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpSetGlobalParam(static_cast<int32_t>(Param::kAcceptGzip), &enable, 4);
}
int32_t tejHttpSetProxy(int32_t id, int32_t mode, int32_t version, const char* host, uint16_t port) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!host) return TEJ_HTTP_ERROR_INVALID;
  // A host with a line break could split a header line in which it is written, so it is refused
  // before any proxy setting changes.
  if (_tejHttpHasCRLF(host)) return TEJ_HTTP_ERROR_INVALID;
  // Mode and version are stored as one parameter, host and port as another. If the first call
  // fails, the host and port are left as they were.
  if (int32_t r = _tejHttpSetParam(id, Param::kProxyMode, &mode, 4, &version, 4); r != 0) return r;
  return _tejHttpSetParam(id, Param::kProxyHost, host, std::strlen(host), &port, 2);
}
int32_t tejHttpSetPriorityOption(int32_t id, int32_t value) { return setWord(id, Param::kPriority, value); }
int32_t tejHttpSetPolicyOption(int32_t id, int32_t value) { return setWord(id, Param::kPolicy, value); }
int32_t tejHttpSetChunkedTransferEnabled(int32_t id, int32_t enable) { return setWord(id, Param::kChunked, enable); }
int32_t tejHttpSetRecvBlockSize(int32_t id, uint32_t blockSize) {
  // This entry and tejHttpSetResponseHeaderMaxSize test just that the library is started and do
  // not run the entry check the others use.
  if (!libraryStarted()) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  const auto v = static_cast<int32_t>(blockSize);
  return _tejHttpSetParam(id, Param::kRecvBlockSize, &v, 4, nullptr, 0);
}
int32_t tejHttpSetResponseHeaderMaxSize(int32_t id, uint32_t headerSize) {
  if (!libraryStarted()) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  const auto v = static_cast<int32_t>(headerSize);
  return _tejHttpSetParam(id, Param::kHeaderMax, &v, 4, nullptr, 0);
}
int32_t tejHttpSetSocketCreationCallback(int32_t id, void* cbfunc, void* userArg) {
  return setCallback(id, Param::kSocketCreationCallback, cbfunc, userArg);
}
int32_t tejHttpSetHttp09Enabled(int32_t id, int32_t enable) { return setWord(id, Param::kHttp09, enable); }

int32_t tejHttpSetEpoll(int32_t id, TejHttpEpollHandle eh, void* userArg) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The handle is stored in the settings first and the id is then registered with the epoll
  // object, so registration is not tried when the id cannot take the setting.
  if (int32_t r = _tejHttpSetParam(id, Param::kEpollHandle, eh, 4, userArg, 4); r != 0) return r;
  return _tejHttpEpollAddId(eh, id, userArg);
}

int32_t tejHttpUnsetEpoll(int32_t id) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return withRequest(id, [&](Request* r) {
    r->lock.assertHeld();  // withRequest holds it
    // The order matters: the request's bindings are undone and its id is removed while the handle
    // is still stored, because the removal reads that handle. Clearing the fields first would pass
    // null to it.
    _tejHttpUnbindAllIdsFromReq(r);
    _tejHttpEpollDelId(r->s.epollHandle, id);
    r->s.epollHandle = nullptr;
    r->s.epollUser = nullptr;
    return 0;
  });
}

int32_t tejHttpGetEpoll(int32_t id, TejHttpEpollHandle* eh, void** userArg) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  (void)userArg;
  // The handle is itself a pointer, so the size asked for is that of a pointer and not the 4 bytes
  // used for the word settings.
  return _tejHttpGetParam(id, Param::kEpollHandle, eh, sizeof(void*), nullptr, 0);
}

int32_t tejHttpCreateEpoll(int32_t ctxId, TejHttpEpollHandle* eh) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The context is checked before the engine is called, so a bad context id returns its own error
  // and eh is not written.
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpCreateEpoll(ctxId, eh);
}

int32_t tejHttpDestroyEpoll(int32_t ctxId, TejHttpEpollHandle eh) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpDestroyEpoll(ctxId, eh);
}
