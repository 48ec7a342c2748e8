// Contexts, object ids, reference counting, parameters and header composition, the URI
// library and the public header parsers: everything that needs no network peer.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/fault.h"
#include "http/http.h"
#include "internal.h"

namespace {

using namespace oxa::http;

// Owns one context id for the length of a test and terminates it on leaving scope, also when an
// assertion returns early. A test that terminates the context itself sets id to 0, which the
// destructor skips.
struct Ctx {
  int32_t id;
  explicit Ctx(size_t size = 256 * 1024) : id(tejHttpInit(0, 0, size)) {}
  ~Ctx() {
    // The result is dropped, so a reference still held at this point would go unnoticed:
    // termination answers BUSY and the slot stays taken for the tests that follow. Each test
    // therefore gives its references back before the end of its scope.
    if (id > 0) tejHttpTerm(id);
  }
};

// Slots are numbered 1 to 128 and the search for a free one starts after the slot taken last, not
// at the lowest free one. Ids are thus reused as late as possible.
TEST(HttpContext, IdsContinueAfterTheLastTakenSlot) {
  const int32_t a = tejHttpInit(0, 0, 64 * 1024);
  const int32_t b = tejHttpInit(0, 0, 64 * 1024);
  ASSERT_GT(a, 0);
  // The successor wraps inside 1 to 128: after 5 comes 5 % 128 + 1 = 6, and after 128 comes 128 %
  // 128 + 1 = 1.
  ASSERT_EQ(b, a % 128 + 1);
  ASSERT_EQ(tejHttpTerm(a), 0);
  // The slot of a is free again here, but the search goes on from b. With a = 5 and b = 6 the new
  // id is 7, not 5.
  const int32_t c = tejHttpInit(0, 0, 64 * 1024);
  EXPECT_EQ(c, b % 128 + 1);
  EXPECT_EQ(tejHttpTerm(b), 0);
  EXPECT_EQ(tejHttpTerm(c), 0);
  // A number within 1 to 128 whose slot is empty answers NOT_INITIALIZED, while 0 and 129 lie
  // outside the table and answer BAD_ID.
  EXPECT_EQ(tejHttpTerm(c), TEJ_HTTP_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejHttpTerm(0), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(tejHttpTerm(129), TEJ_HTTP_ERROR_BAD_ID);
}

// Needs an empty table at the start: a context left behind by another test in the same process
// would make the count of 128 fail.
TEST(HttpContext, FullTableAndTheLastTakenSlotIsExamined) {
  std::vector<int32_t> ids;
  for (;;) {
    // The loop ends with the first refusal. The bound on the size of ids stops it if the table
    // were to hand out more than its 128 slots.
    const int32_t id = tejHttpInit(0, 0, 16 * 1024);
    if (id < 0) {
      EXPECT_EQ(id, TEJ_HTTP_ERROR_NO_CONTEXT);
      break;
    }
    ids.push_back(id);
    ASSERT_LE(ids.size(), 128u);
  }
  ASSERT_EQ(ids.size(), 128u);
  // Only the most recently taken slot is free: it is found again.
  const int32_t last = ids.back();
  ASSERT_EQ(tejHttpTerm(last), 0);
  // The search begins one past the last taken slot and has to come full circle to that slot
  // itself. A scan of 127 slots would report a full table here.
  EXPECT_EQ(tejHttpInit(0, 0, 16 * 1024), last);
  // The slot taken again has the same id as the last entry of ids, so this one pass terminates the
  // whole table.
  for (int32_t id : ids) EXPECT_EQ(tejHttpTerm(id), 0);
}

// Follows the pool's accounting: an init with 16 bytes fails without spoiling the next one, and a
// template's creation and deletion move the amount in use up and back.
TEST(HttpContext, MemorySpaceTooSmallLeavesTheSlotFree) {
  EXPECT_EQ(tejHttpInit(0, 0, 16), TEJ_HTTP_ERROR_NO_MEMORY);
  Ctx c;
  ASSERT_GT(c.id, 0);
  TejHttpMemoryPoolStats st{};
  EXPECT_EQ(tejHttpGetMemoryPoolStats(c.id, nullptr), TEJ_HTTP_ERROR_INVALID);
  ASSERT_EQ(tejHttpGetMemoryPoolStats(c.id, &st), 0);
  EXPECT_EQ(st.poolSize, 256u * 1024);
  // The baseline is read after init instead of being taken as 0, because the context may already
  // use part of its own pool.
  const uint32_t before = st.currentInuseSize;
  const int32_t t = tejHttpCreateTemplate(c.id, "agent", 2, 0);
  ASSERT_GT(t, 0);
  ASSERT_EQ(tejHttpGetMemoryPoolStats(c.id, &st), 0);
  EXPECT_GT(st.currentInuseSize, before);
  ASSERT_EQ(tejHttpDeleteTemplate(t), 0);
  ASSERT_EQ(tejHttpGetMemoryPoolStats(c.id, &st), 0);
  // Equality with the baseline, not just a lower value, shows that deleting the template returned
  // everything it had taken from the pool.
  EXPECT_EQ(st.currentInuseSize, before);
  EXPECT_GE(st.maxInuseSize, st.currentInuseSize);
}

// A template whose memory cannot be taken (injected at its creation) is refused with
// the memory code and leaves the context's memory and its template ids as they were.
TEST(HttpContext, TemplateWithoutMemoryLeavesTheContextAsItWas) {
  Ctx c;
  ASSERT_GT(c.id, 0);
  TejHttpMemoryPoolStats st{};
  ASSERT_EQ(tejHttpGetMemoryPoolStats(c.id, &st), 0);
  const uint32_t before = st.currentInuseSize;
  host::fault::clear();
  host::fault::arm("tejHttpCreateTemplate", host::fault::kAnyCmd, 1, ENOMEM);
  EXPECT_EQ(tejHttpCreateTemplate(c.id, "agent", 2, 0), TEJ_HTTP_ERROR_NO_MEMORY);
  // Proves that the refusal came from the injected failure and not from some other check that
  // happens to give the same code.
  EXPECT_EQ(host::fault::fired(), 1u);
  // The armed failure has to be gone before the creation further down, which must succeed to show
  // that the context is still usable.
  host::fault::clear();
  ASSERT_EQ(tejHttpGetMemoryPoolStats(c.id, &st), 0);
  EXPECT_EQ(st.currentInuseSize, before);
  const int32_t t = tejHttpCreateTemplate(c.id, "agent", 2, 0);
  EXPECT_EQ(t & 0xffff, 1);  // the failed one took no id
  EXPECT_EQ(tejHttpDeleteTemplate(t), 0);
}

// An id holds the kind in its top four bits (1 template, 2 connection, 3 request), the context in
// the next twelve and the object's number in the low sixteen. The first template of context 5 is
// 0x10050001.
TEST(HttpObjects, IdLayoutKindsAndLookups) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  const int32_t conn = tejHttpCreateConnection(t, "example.com", "http", 80, 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
  ASSERT_GT(req, 0);
  EXPECT_EQ(static_cast<uint32_t>(t) >> 28, 1u);
  EXPECT_EQ(static_cast<uint32_t>(conn) >> 28, 2u);
  EXPECT_EQ(static_cast<uint32_t>(req) >> 28, 3u);
  EXPECT_EQ((t >> 16) & 0xfff, c.id);
  EXPECT_EQ(t & 0xffff, 1);
  // Wrong kinds, other contexts, unknown ids.
  EXPECT_EQ(tejHttpDeleteTemplate(conn), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(tejHttpDeleteConnection(req), TEJ_HTTP_ERROR_BAD_ID);
  // Flipping bit 16 changes the context number by one, 5 to 4 for instance, and keeps the kind and
  // the object number. An object must not be reachable through another context's number.
  EXPECT_EQ(tejHttpCreateConnection(t ^ (1 << 16), "h", "http", 80, 0), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(tejHttpCreateRequest(t, 0, "/", 0), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(tejHttpCreateTemplate(c.id, nullptr, 3, 0), TEJ_HTTP_ERROR_BAD_VERSION);
  EXPECT_EQ(tejHttpCreateConnection(t, "h", "ftp", 21, 0), TEJ_HTTP_ERROR_UNKNOWN_SCHEME);
  EXPECT_EQ(tejHttpCreateConnection(t, nullptr, "http", 80, 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_OPTIONS, "/", 0), TEJ_HTTP_ERROR_BAD_METHOD);
  EXPECT_EQ(tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_CONNECT, "/", 0), TEJ_HTTP_ERROR_BAD_METHOD);
  // A line feed in the target would end the request line early and turn the rest into a line of
  // its own, so both ways of naming the target refuse it.
  EXPECT_EQ(tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/a\nb", 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, "http://h/a?x=1\n", 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, nullptr, 0), TEJ_HTTP_ERROR_INVALID);
  // A connection stays while a request holds it.
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  // The first deletion takes the id out of service at once, although the request keeps the
  // connection itself alive.
  EXPECT_EQ(tejHttpDeleteConnection(conn), TEJ_HTTP_ERROR_BAD_ID);
  int32_t status = 0;
  // The request outlives the deleted id of its connection and still answers for its own state.
  EXPECT_EQ(tejHttpGetStatusCode(req, &status), TEJ_HTTP_ERROR_BEFORE_RESPONSE);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(tejHttpDeleteRequest(req), TEJ_HTTP_ERROR_BAD_ID);
}

// The content length is refused only before sending starts; a failed request gives its
// last error; in between, what the response header has told so far.
TEST(HttpObjects, ContentLengthByRequestState) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  const int32_t conn = tejHttpCreateConnection(t, "h", "http", 80, 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
  // The lookup takes a reference that has to be given back at the end, or the termination by Ctx
  // would answer BUSY.
  Request* r = _tejHttpGetRequest(req);
  ASSERT_NE(r, nullptr);
  // Set before the loop so that the row for the failed state has a code to hand back that no other
  // check of this call would produce.
  r->lastError = TEJ_HTTP_ERROR_TIMEOUT;
  struct Row {
    int32_t state;
    int32_t lengthKnown, chunked;
    int32_t expect, kind;
    uint64_t length;
  } rows[] = {
      {kReqCreated, 0, 0, TEJ_HTTP_ERROR_BEFORE_RESPONSE, -1, 99},
      {kReqPrepare, 0, 0, 0, TEJ_HTTP_CONTENTLEN_NOT_FOUND, 0},
      {kReqSendHeader, 0, 0, 0, TEJ_HTTP_CONTENTLEN_NOT_FOUND, 0},
      {kReqRecvHeader, 0, 0, 0, TEJ_HTTP_CONTENTLEN_NOT_FOUND, 0},
      {kReqBody, 1, 0, 0, TEJ_HTTP_CONTENTLEN_EXIST, 1234},
      {kReqBody, 0, 1, 0, TEJ_HTTP_CONTENTLEN_CHUNKENC, 0},
      {kReqDone, 1, 0, 0, TEJ_HTTP_CONTENTLEN_EXIST, 1234},
      {kReqFailed, 1, 0, TEJ_HTTP_ERROR_TIMEOUT, -1, 99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    r->state = row.state;
    r->respLengthKnown = row.lengthKnown;
    // The stored length is 1234 in every row, including those that expect 0. The call must look at
    // the known and chunked flags before it passes the stored value on.
    r->respLength = 1234;
    r->chunked = row.chunked;
    // Marker values: the rows that expect -1 and 99 demand that a refused call leaves both outputs
    // untouched.
    int32_t kind = -1;
    uint64_t length = 99;
    EXPECT_EQ(tejHttpGetResponseContentLength(req, &kind, &length), row.expect);
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(length, row.length);
  }
  // The loop pushed the request through states it never reached by itself. It goes back to the
  // unsent state before the reference is released, so that its fields agree when termination frees
  // it.
  r->state = kReqCreated;
  r->chunked = 0;
  _tejHttpDecrementReqRefOnCtx(r);
}

// Receive block size and response header limit: 0 or below is refused, the value stays.
TEST(HttpObjects, SizeParametersKeepTheirValueOnARefusal) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  // Holds the template, because the table below keeps pointers straight into its settings. The
  // reference may be released only after the last read through them.
  Settings* s = _tejHttpGetTemplate(t);
  ASSERT_NE(s, nullptr);
  struct Row {
    const char* name;
    int32_t (*set)(int32_t, uint32_t);
    int32_t* field;
  } rows[] = {{"receive block", tejHttpSetRecvBlockSize, &s->recvBlockSize},
              {"header limit", tejHttpSetResponseHeaderMaxSize, &s->headerMax}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.set(t, 4096), 0);
    EXPECT_EQ(*row.field, 4096);
    // The parameter is unsigned but the field is a signed 32-bit integer: 0x80000000 would be
    // stored as INT32_MIN and 0xffffffff as -1. Both count as below 0 and are refused like 0
    // itself.
    for (uint32_t bad : {0u, 0x80000000u, 0xffffffffu}) {
      EXPECT_EQ(row.set(t, bad), TEJ_HTTP_ERROR_INVALID) << bad;
      EXPECT_EQ(*row.field, 4096) << bad;
    }
  }
  _tejHttpDecrementTemplateRefOnCtx(s);
}

// Object numbers have sixteen bits, so a long-lived context comes round to numbers it has used
// before. One that still belongs to a live object has to be passed over.
TEST(HttpObjects, IdsAreNotHandedOutTwiceAfterTheCounterWraps) {
  Ctx c(1024 * 1024);
  const int32_t first = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  ASSERT_GT(first, 0);
  int32_t last = 0;
  // The live template has number 1. The first 65,534 rounds take 2 to 0xffff, and round 65,535
  // wraps, passes over 0 and the live 1, and gets 2.
  for (int i = 0; i < 0xffff; ++i) {
    last = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
    ASSERT_GT(last, 0);
    ASSERT_NE(last, first);
    // Each template is deleted at once, so two templates at most are alive and the pool does not
    // fill up over 65,535 rounds.
    ASSERT_EQ(tejHttpDeleteTemplate(last), 0);
  }
  EXPECT_EQ(last & 0xffff, 2);  // the counter wrapped past the live first template
  EXPECT_EQ(tejHttpDeleteTemplate(first), 0);
}

// Deletion works in two steps: the id stops resolving immediately, while the memory stays until
// the last reference is released. Termination follows the same rule for the context as a whole.
TEST(HttpObjects, DeferredDeleteAndTerminationWithReferencesHeld) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  Settings* held = _tejHttpGetTemplate(t);  // a call in progress on another thread
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(tejHttpDeleteTemplate(t), 0);
  EXPECT_EQ(tejHttpDeleteTemplate(t), TEJ_HTTP_ERROR_BAD_ID);
  // A setter resolves the id first, so it can no longer change an object that is already deleted
  // but still held.
  EXPECT_EQ(tejHttpSetAutoRedirect(t, 0), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(held->autoRedirect, 1);  // still readable by its holder
  // Termination refuses to free memory under the holder.
  EXPECT_EQ(tejHttpTerm(c.id), TEJ_HTTP_ERROR_BUSY);
  // The last reference goes here. The refused termination has not harmed the context: objects can
  // be created in it again right below.
  _tejHttpDecrementTemplateRefOnCtx(held);
  // A live request and connection without holders are freed by termination.
  const int32_t t2 = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  const int32_t conn = tejHttpCreateConnection(t2, "h", "http", 80, 1);
  ASSERT_GT(tejHttpCreateRequest(conn, 0, "/", 0), 0);
  // Holds a request instead of a template, to show that references of either kind keep termination
  // from going ahead.
  Request* r = _tejHttpGetRequest(tejHttpCreateRequest(conn, 0, "/x", 0));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tejHttpTerm(c.id), TEJ_HTTP_ERROR_BUSY);
  _tejHttpDecrementReqRefOnCtx(r);
  EXPECT_EQ(tejHttpTerm(c.id), 0);
  // The context is already terminated. A 0 keeps the destructor from terminating the same id a
  // second time.
  c.id = 0;
}

// Parameter inheritance: a value set on a template reaches connections made afterwards,
// one set on a connection reaches requests made afterwards, one set on a request stays there.
TEST(HttpObjects, ParameterInheritanceTable) {
  // One row for each on/off parameter, run through the same sequence of creations and changes, so
  // all four have to inherit alike.
  struct Row {
    const char* name;
    int32_t (*set)(int32_t, int32_t);
    int32_t (*get)(int32_t, int32_t*);
    int32_t defaultValue;
  };
  const Row rows[] = {
      {"auto redirect", tejHttpSetAutoRedirect, tejHttpGetAutoRedirect, 1},
      {"non-blocking", tejHttpSetNonblock, tejHttpGetNonblock, 0},
      {"cookies", tejHttpSetCookieEnabled, tejHttpGetCookieEnabled, 1},
      {"accept gzip", tejHttpSetAcceptEncodingGZIPEnabled, tejHttpGetAcceptEncodingGZIPEnabled, 0},
  };
  Ctx c;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
    int32_t v = -1;
    ASSERT_EQ(row.get(t, &v), 0);
    EXPECT_EQ(v, row.defaultValue);
    // Made before the template changes. It must keep the default, which shows that settings are
    // copied at creation and not looked up in the parent on each read.
    const int32_t c0 = tejHttpCreateConnection(t, "h", "http", 80, 1);  // before the change
    ASSERT_EQ(row.set(t, 7), 0);
    const int32_t c1 = tejHttpCreateConnection(t, "h", "http", 80, 1);
    // Created while its connection still holds the inherited 7. The later change of that
    // connection to 9 must not reach it.
    const int32_t r0 = tejHttpCreateRequest(c1, 0, "/", 0);
    ASSERT_EQ(row.set(c1, 9), 0);
    const int32_t r1 = tejHttpCreateRequest(c1, 0, "/", 0);
    ASSERT_EQ(row.set(r1, 11), 0);
    // Each level was given its own number, 7, 9 and 11, so a wrong result tells which level it
    // came from. Numbers other than 0 and 1 also show that the value is stored as given.
    const struct {
      int32_t id;
      int32_t want;
    } expect[] = {{t, 7}, {c0, row.defaultValue}, {c1, 9}, {r0, 7}, {r1, 11}};
    for (const auto& e : expect) {
      ASSERT_EQ(row.get(e.id, &v), 0);
      EXPECT_EQ(v, e.want) << std::hex << e.id;
    }
    EXPECT_EQ(row.get(t, nullptr), TEJ_HTTP_ERROR_INVALID);
    tejHttpDeleteRequest(r0);
    tejHttpDeleteRequest(r1);
    tejHttpDeleteConnection(c0);
    tejHttpDeleteConnection(c1);
    tejHttpDeleteTemplate(t);
  }
  const int32_t t = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  // From here on come refused values: a connect timeout of 0, a retry count of 0 or below, a null
  // callback, and option bits the public call does not take.
  EXPECT_EQ(tejHttpSetConnectTimeOut(t, 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpSetResolveRetry(t, 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpSetResolveRetry(t, -1), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpSetSocketCreationCallback(t, nullptr, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpSetIcmOption(t, 1), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpsEnableOption(t, 0x40), TEJ_HTTP_ERROR_INVALID);
  // The private entry takes bit 0x400, which the public calls refuse. The mask is then read back
  // through the parameter getter, whose size argument 4 is that of the int32_t it fills.
  EXPECT_EQ(tejHttpsEnableOptionPrivate(t, 0x400), 0);
  int32_t opts = 0;
  ASSERT_EQ(_tejHttpGetParam(t, Param::kHttpsOptions, &opts, 4, nullptr, 0), 0);
  // The default: chain, name, trusted issuer and both dates (0x43d), as the TLS library's.
  EXPECT_EQ(opts, 0x43d);
  EXPECT_EQ(static_cast<uint32_t>(opts), TEJ_SSL_OPTIONS_DEFAULT | 0x400);
  // The mode is 0 to replace fields of the same name or 1 to add one more; 2 is neither. The raw
  // form takes 1 and refuses 0.
  EXPECT_EQ(tejHttpAddRequestHeader(t, "X", "y", 2), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAddRequestHeaderRaw(t, "X: y", 0), TEJ_HTTP_ERROR_INVALID);
  // A line end inside the value would begin another header field, so it is refused before anything
  // is stored.
  EXPECT_EQ(tejHttpAddRequestHeader(t, "X", "a\r\nEvil: 1", 1), TEJ_HTTP_ERROR_INVALID);
  // The same proxy host set twice keeps its text; the automatic proxy goes off.
  ASSERT_EQ(tejHttpSetProxy(t, 1, 0, "proxy.local", 3128), 0);
  Settings* s = _tejHttpGetTemplate(t);
  // The address is kept, not the text. EXPECT_EQ on two char pointers compares addresses, so the
  // later check fails if setting the same host replaced the stored string.
  const char* kept = s->proxyHost;
  EXPECT_EQ(s->autoProxy, 0);
  ASSERT_EQ(tejHttpSetProxy(t, 1, 0, "proxy.local", 3128), 0);
  EXPECT_EQ(s->proxyHost, kept);
  EXPECT_EQ(s->proxyPort, 3128);
  _tejHttpDecrementTemplateRefOnCtx(s);
}

// Builds a request's header and returns it as a string. The built header is freed again each time,
// so a test can change fields and call this repeatedly on one request. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string headerOf(int32_t req) {
  Request* r = _tejHttpGetRequest(req);
  EXPECT_NE(r, nullptr);
  EXPECT_GT(_tejTryBuildHeader(r), 0);
  // The copy has to be made before the next call frees the buffer it reads from.
  std::string text = r->reqHeader;
  _tejHttpFreeReqHeader(r);
  _tejHttpDecrementReqRefOnCtx(r);
  return text;
}

// A method id the builder does not know builds nothing, and nothing is kept to be sent.
TEST(HttpHeaders, UnknownMethodBuildsNoHeader) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, "Agent/1", 2, 0);
  const int32_t conn = tejHttpCreateConnection(t, "example.com", "http", 8080, 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/x", 0);
  Request* r = _tejHttpGetRequest(req);
  ASSERT_NE(r, nullptr);
  // Values on both sides of the known ids and both ends of the type: a check of the upper bound
  // alone would let -1 and INT32_MIN through to the method lookup.
  for (int32_t bad : {-1, 9, INT32_MIN, INT32_MAX}) {
    r->method = bad;
    EXPECT_EQ(_tejTryBuildHeader(r), TEJ_HTTP_ERROR_BAD_METHOD) << bad;
    // Neither a pointer nor a size may remain after the refusal, or a later send could take a
    // half-built header for a finished one.
    EXPECT_EQ(r->reqHeader, nullptr);
    EXPECT_EQ(r->reqHeaderSize, 0);
  }
  r->method = TEJ_HTTP_METHOD_GET;
  _tejHttpDecrementReqRefOnCtx(r);
}

// Goes through the composed header byte by byte: which level contributed a field, in what order
// the fields stand, and which ones the builder adds from the request's settings.
TEST(HttpHeaders, RequestHeaderComposition) {
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, "Agent/1", 2, 0);
  ASSERT_EQ(tejHttpAddRequestHeader(t, "X-Tmpl", "1", 1), 0);
  const int32_t conn = tejHttpCreateConnection(t, "example.com", "http", 8080, 1);
  ASSERT_EQ(tejHttpAddRequestHeader(conn, "X-Conn", "2", 1), 0);
  // From the URL only the target is used: its host gives way to the connection's in the Host
  // field, its path is swept from /a/./b/../c to /a/c, and query and fragment stay attached.
  const int32_t req = tejHttpCreateRequestWithURL(conn, 0, "http://other.host/a/./b/../c?q=1#f", 0);
  // Blanks before the name and the line end after the value are dropped. The blanks before the
  // colon and after the value survive, as the expected text shows.
  ASSERT_EQ(tejHttpAddRequestHeaderRaw(req, "  X-Req : v \r\n", 1), 0);
  ASSERT_EQ(tejHttpAddRequestHeader(req, "X-Last", "3", 1), 0);
  const std::string h = headerOf(req);
  // The User-Agent value goes on past the given agent with the library's own part, so it is cut
  // out of the header and checked by itself. 12 is the length of "User-Agent: " with its blank.
  const std::string ua = h.substr(h.find("User-Agent: ") + 12, h.find("\r\n", h.find("User-Agent: ")) - h.find("User-Agent: ") - 12);
  EXPECT_EQ(ua.rfind("Agent/1 libhttp/", 0), 0u) << ua;
  EXPECT_NE(ua.find(" (Brightvault 4)"), std::string::npos);
  // Fields stand newest first, because each addition goes to the front and a child starts with its
  // parent's list: the request's two, then the connection's, then the template's. The port 8080
  // appears in Host since it is not the default for http.
  const std::string expect = "GET /a/c?q=1#f HTTP/1.1\r\nX-Last: 3\r\nX-Req : v \r\nX-Conn: 2\r\nHost: example.com:8080\r\n"
                             "X-Tmpl: 1\r\nUser-Agent: " + ua + "\r\nConnection: Keep-Alive\r\n\r\n";
  EXPECT_EQ(h, expect);
  // The listing: the request's fields, then the composed connection field.
  TejHttpHeaderPair pairs[16];
  // Works in both directions: the room in pairs going in, the number of fields coming out.
  int32_t count = 16;
  ASSERT_EQ(tejHttpRequestGetAllHeaders(req, pairs, &count, nullptr, nullptr), 0);
  // Six stored fields (X-Last, X-Req, X-Conn, Host, X-Tmpl, User-Agent) plus Connection, which is
  // in no list and is composed for the listing as for the header.
  ASSERT_EQ(count, 7);
  EXPECT_STREQ(pairs[0].name, "X-Last");
  EXPECT_STREQ(pairs[5].name, "User-Agent");
  EXPECT_STREQ(pairs[6].name, "Connection");
  EXPECT_STREQ(pairs[6].value, "Keep-Alive");
  // Replace mode removes every field of the name, in any letter case.
  ASSERT_EQ(tejHttpAddRequestHeader(req, "x-last", "4", 0), 0);
  // The search is case-sensitive. It misses the new "x-last" on purpose and would find only the
  // old field, which must be gone.
  EXPECT_EQ(headerOf(req).find("X-Last"), std::string::npos);
  EXPECT_EQ(tejHttpRemoveRequestHeader(req, "X-LAST"), 0);
  EXPECT_EQ(tejHttpRemoveRequestHeader(req, "X-LAST"), TEJ_HTTP_ERROR_NOT_FOUND);
  // POST with length 0, chunked POST, HTTP/1.0 without keep-alive, gzip, method by name.
  const int32_t t10 = tejHttpCreateTemplate(c.id, nullptr, 1, 0);
  // Version 1 of the template gives HTTP/1.0 in the request line, and the last argument 0 gives
  // "Connection: close".
  const int32_t c10 = tejHttpCreateConnection(t10, "h", "https", 443, 0);
  const int32_t post = tejHttpCreateRequest(c10, TEJ_HTTP_METHOD_POST, "", 0);
  ASSERT_EQ(tejHttpSetAcceptEncodingGZIPEnabled(post, 1), 0);
  const std::string p = headerOf(post);
  // The empty path became "/", and Host carries no port because 443 is the default for https.
  EXPECT_EQ(p.rfind("POST / HTTP/1.0\r\nHost: h\r\n", 0), 0u) << p;
  // A POST without a body still states its length of 0. The blank line at the end makes sure that
  // nothing follows the gzip field.
  EXPECT_NE(p.find("Connection: close\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"), std::string::npos);
  const int32_t chunked = tejHttpCreateRequest(c10, TEJ_HTTP_METHOD_PUT, "/x", 0);
  ASSERT_EQ(tejHttpSetChunkedTransferEnabled(chunked, 1), 0);
  const std::string ch = headerOf(chunked);
  EXPECT_NE(ch.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The two ways to mark the end of a body exclude each other: once chunked transfer is on, no
  // length may be written.
  EXPECT_EQ(ch.find("Content-Length"), std::string::npos);
  const int32_t patch = tejHttpCreateRequest2(c10, "PATCH", "/p", 5);
  ASSERT_GT(patch, 0);
  EXPECT_EQ(headerOf(patch).rfind("PATCH /p HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(headerOf(patch).find("Content-Length: 5\r\n"), std::string::npos);
  // The method text goes into the request line as it is, so a line end in it would add a header
  // line; it is refused at creation.
  EXPECT_EQ(tejHttpCreateRequest2(c10, "PATCH\r\nX: y", "/p", 0), TEJ_HTTP_ERROR_INVALID);
  // Through an HTTP proxy: absolute target and Proxy-Connection.
  const int32_t tp = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  // Set on the template before the connection is made, since settings reach a child only when it
  // is created.
  ASSERT_EQ(tejHttpSetProxy(tp, 1, 0, "proxy", 3128), 0);
  const int32_t cp = tejHttpCreateConnection(tp, "example.com", "http", 8080, 1);
  const std::string px = headerOf(tejHttpCreateRequest(cp, 0, "/p", 0));
  EXPECT_EQ(px.rfind("GET http://example.com:8080/p HTTP/1.1\r\n", 0), 0u) << px;
  EXPECT_NE(px.find("Proxy-Connection: Keep-Alive\r\n"), std::string::npos);
}

// The stack guard refuses work with less than 16,336 bytes of stack left.
TEST(HttpEntry, StackGuard) {
  // Runs on a thread with a stack of known size, uses up most of it, and then calls one entry that
  // has the guard and one that has none.
  Ctx c;
  struct Arg {
    // Shared with the thread by pointer. The template is created here, with plenty of stack,
    // because the thread's own attempt to create one is expected to be refused.
    int32_t ctx, guarded, unguarded, tmpl;
  } arg{c.id, 0, 0, tejHttpCreateTemplate(c.id, nullptr, 2, 0)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* a = static_cast<Arg*>(p);
    pthread_attr_t at;
    // Asks for the attributes of the running thread and not those it was created with, to get the
    // real address and size of its stack. They own resources and are destroyed after use.
    pthread_getattr_np(pthread_self(), &at);
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&at, &low, &size);
    pthread_attr_destroy(&at);
    volatile char here = 0;
    // The stack grows downwards and low is its lowest address, so the distance from a local
    // variable down to low is what is still free.
    const size_t left = static_cast<size_t>(reinterpret_cast<uintptr_t>(&here) - reinterpret_cast<uintptr_t>(low));
    // Leaves about 12,000 bytes: less than the 16,336 the guard asks for, yet enough for the
    // unguarded call to run. With 250,000 bytes left, 238,000 are used up here.
    volatile char* burn = static_cast<char*>(alloca(left - 12000));
    // The write through a volatile pointer keeps the compiler from dropping the otherwise unused
    // block.
    burn[0] = 1;
    a->guarded = tejHttpCreateTemplate(a->ctx, nullptr, 2, 0);
    // A setter without the guard must still work at the same depth, which shows that the refusal
    // above is a check and not a real overflow.
    a->unguarded = tejHttpSetRecvBlockSize(a->tmpl, 4096);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, body, &arg), 0);
  // Has to come before the results are read: the thread writes into arg, which lives in this
  // frame.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(arg.guarded, TEJ_HTTP_ERROR_STACK);
  EXPECT_EQ(arg.unguarded, 0);
}

// Every public entry's own argument checks: null outputs, unknown ids, ids of a kind the
// entry does not take, contexts that are out of range or not in use.
TEST(HttpEntry, ArgumentChecksOfEveryEntry) {
  // One table of calls, each with exactly one argument wrong where possible, so the code returned
  // can be traced to that argument. A few rows expect success, and what they set is read back
  // after the table.
  Ctx c;
  const int32_t tmpl = tejHttpCreateTemplate(c.id, "agent", 2, 0);
  const int32_t conn = tejHttpCreateConnection(tmpl, "127.0.0.1", "http", 80, 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
  ASSERT_GT(req, 0);
  // Ids of each kind that no object carries (deleted ones), and a context slot not in use.
  const int32_t goneTmpl = tejHttpCreateTemplate(c.id, nullptr, 2, 0);
  // Created and then deleted, so kind and context number are right and only the object is gone.
  // That separates an unknown id from one of the wrong kind.
  const int32_t goneConn = tejHttpCreateConnection(tmpl, "127.0.0.1", "http", 80, 1);
  const int32_t goneReq = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
  ASSERT_EQ(tejHttpDeleteTemplate(goneTmpl), 0);
  ASSERT_EQ(tejHttpDeleteConnection(goneConn), 0);
  ASSERT_EQ(tejHttpDeleteRequest(goneReq), 0);
  // The slot after this context's own, with the same wrap from 128 to 1 as the context table uses.
  const int32_t unused = c.id % 128 + 1;
  ASSERT_NE(tejHttpTerm(unused), 0);  // not in use
  // The outputs below are shared by many rows, so a row that depends on what one of them holds
  // sets it itself.
  int32_t word = 0;
  uint32_t bits = 0;
  uint8_t byte = 0;
  uint64_t len = 0;
  size_t size = 0;
  char* text = nullptr;
  char buf[16];
  TejHttpMemoryPoolStats pool{};
  TejHttpHeaderPair pairs[4];
  TejHttpWaitEvent ev[1];
  TejHttpEpollHandle eh = nullptr;
  void* user = nullptr;
  TejSslCaList caList{};
  TejHttpDbgConnectionStat connStat{};
  TejHttpDbgRequestStat reqStat{};
  // A lambda without captures, so it converts to the plain function pointer the entry takes. It is
  // there to be stored, as no connection is opened here.
  const TejSslVerifyCallback verify = [](int32_t, uint32_t, TejSslData**, int32_t, void*) -> int32_t { return 0; };
  constexpr int32_t kInvalid = TEJ_HTTP_ERROR_INVALID;
  constexpr int32_t kBadId = TEJ_HTTP_ERROR_BAD_ID;
  constexpr int32_t kNotInit = TEJ_HTTP_ERROR_NOT_INITIALIZED;
  struct Row {
    const char* what;
    // The calls capture the locals by reference and run only in the loop after the table, so each
    // sees the values of that moment and not those from when the table was built.
    std::function<int32_t()> call;
    int32_t expected;
  };
  const std::vector<Row> rows = {
      // Library and contexts.
      {"GetMemoryPoolStats null", [&] { return tejHttpGetMemoryPoolStats(c.id, nullptr); }, kInvalid},
      {"GetMemoryPoolStats context 0", [&] { return tejHttpGetMemoryPoolStats(0, &pool); }, kBadId},
      {"GetMemoryPoolStats unused context", [&] { return tejHttpGetMemoryPoolStats(unused, &pool); }, kNotInit},
      {"Term context 129", [&] { return tejHttpTerm(129); }, kBadId},
      // Templates, connections, requests.
      {"CreateTemplate context 0", [&] { return tejHttpCreateTemplate(0, nullptr, 2, 0); }, kBadId},
      {"CreateTemplate unused context", [&] { return tejHttpCreateTemplate(unused, nullptr, 2, 0); }, kNotInit},
      {"CreateTemplate version 3", [&] { return tejHttpCreateTemplate(c.id, nullptr, 3, 0); },
       TEJ_HTTP_ERROR_BAD_VERSION},
      {"DeleteTemplate connection id", [&] { return tejHttpDeleteTemplate(conn); }, kBadId},
      {"DeleteTemplate unknown", [&] { return tejHttpDeleteTemplate(goneTmpl); }, kBadId},
      {"CreateConnectionWithURL null URL", [&] { return tejHttpCreateConnectionWithURL(tmpl, nullptr, 1); },
       kInvalid},
      {"CreateConnectionWithURL request id", [&] { return tejHttpCreateConnectionWithURL(req, "http://a/", 1); },
       kBadId},
      {"CreateConnectionWithURL unknown", [&] { return tejHttpCreateConnectionWithURL(goneTmpl, "http://a/", 1); },
       kBadId},
      {"CreateConnection null host", [&] { return tejHttpCreateConnection(tmpl, nullptr, "http", 80, 1); },
       kInvalid},
      {"CreateConnection null scheme", [&] { return tejHttpCreateConnection(tmpl, "a", nullptr, 80, 1); },
       kInvalid},
      {"CreateConnection connection id", [&] { return tejHttpCreateConnection(conn, "a", "http", 80, 1); }, kBadId},
      {"CreateConnection scheme ftp", [&] { return tejHttpCreateConnection(tmpl, "a", "ftp", 21, 1); },
       TEJ_HTTP_ERROR_UNKNOWN_SCHEME},
      {"DeleteConnection template id", [&] { return tejHttpDeleteConnection(tmpl); }, kBadId},
      {"DeleteConnection unknown", [&] { return tejHttpDeleteConnection(goneConn); }, kBadId},
      {"CreateRequestWithURL null URL", [&] { return tejHttpCreateRequestWithURL(conn, 0, nullptr, 0); }, kInvalid},
      {"CreateRequestWithURL template id", [&] { return tejHttpCreateRequestWithURL(tmpl, 0, "http://a/", 0); },
       kBadId},
      {"CreateRequestWithURL2 null method", [&] { return tejHttpCreateRequestWithURL2(conn, nullptr, "http://a/", 0); },
       kInvalid},
      {"CreateRequest null path", [&] { return tejHttpCreateRequest(conn, 0, nullptr, 0); }, kInvalid},
      {"CreateRequest request id", [&] { return tejHttpCreateRequest(req, 0, "/", 0); }, kBadId},
      {"CreateRequest unknown", [&] { return tejHttpCreateRequest(goneConn, 0, "/", 0); }, kBadId},
      {"CreateRequest method CONNECT", [&] { return tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_CONNECT, "/", 0); },
       TEJ_HTTP_ERROR_BAD_METHOD},
      {"CreateRequest2 null method", [&] { return tejHttpCreateRequest2(conn, nullptr, "/", 0); }, kInvalid},
      {"DeleteRequest connection id", [&] { return tejHttpDeleteRequest(conn); }, kBadId},
      {"DeleteRequest unknown", [&] { return tejHttpDeleteRequest(goneReq); }, kBadId},
      // Transactions.
      {"SendRequest connection id", [&] { return tejHttpSendRequest(conn, nullptr, 0); }, kBadId},
      {"SendRequest unknown", [&] { return tejHttpSendRequest(goneReq, nullptr, 0); }, kBadId},
      {"ReadData null buffer", [&] { return tejHttpReadData(req, nullptr, 4); }, kInvalid},
      {"ReadData template id", [&] { return tejHttpReadData(tmpl, buf, sizeof buf); }, kBadId},
      {"ReadData before the response", [&] { return tejHttpReadData(req, buf, sizeof buf); },
       TEJ_HTTP_ERROR_BEFORE_RESPONSE},
      {"AbortRequest template id", [&] { return tejHttpAbortRequest(tmpl); }, kBadId},
      {"AbortRequestForce connection id", [&] { return tejHttpAbortRequestForce(conn); }, kBadId},
      {"GetStatusCode null", [&] { return tejHttpGetStatusCode(req, nullptr); }, kInvalid},
      {"GetStatusCode connection id", [&] { return tejHttpGetStatusCode(conn, &word); }, kBadId},
      {"GetStatusCode before the response", [&] { return tejHttpGetStatusCode(req, &word); },
       TEJ_HTTP_ERROR_BEFORE_RESPONSE},
      {"GetResponseContentLength null kind", [&] { return tejHttpGetResponseContentLength(req, nullptr, &len); },
       kInvalid},
      {"GetResponseContentLength null length", [&] { return tejHttpGetResponseContentLength(req, &word, nullptr); },
       kInvalid},
      {"GetResponseContentLength unknown", [&] { return tejHttpGetResponseContentLength(goneReq, &word, &len); },
       kBadId},
      {"GetAllResponseHeaders null pointer", [&] { return tejHttpGetAllResponseHeaders(req, nullptr, &size); },
       kInvalid},
      {"GetAllResponseHeaders null size", [&] { return tejHttpGetAllResponseHeaders(req, &text, nullptr); },
       kInvalid},
      {"GetAllResponseHeaders template id", [&] { return tejHttpGetAllResponseHeaders(tmpl, &text, &size); }, kBadId},
      {"SetRequestContentLength connection id", [&] { return tejHttpSetRequestContentLength(conn, 1); }, kBadId},
      {"GetLastErrno null", [&] { return tejHttpGetLastErrno(req, nullptr); }, kInvalid},
      {"GetLastErrno template id", [&] { return tejHttpGetLastErrno(tmpl, &word); }, kBadId},
      {"WaitRequest null handle", [&] { return tejHttpWaitRequest(nullptr, ev, 1, 0); }, kInvalid},
      {"AbortWaitRequest null handle", [&] { return tejHttpAbortWaitRequest(nullptr); }, kInvalid},
      // Request headers.
      {"AddRequestHeader mode 2", [&] { return tejHttpAddRequestHeader(req, "A", "b", 2); }, kInvalid},
      {"AddRequestHeader null name", [&] { return tejHttpAddRequestHeader(req, nullptr, "b", 0); }, kInvalid},
      {"AddRequestHeader unknown", [&] { return tejHttpAddRequestHeader(goneReq, "A", "b", 0); }, kBadId},
      {"AddRequestHeaderRaw mode 0", [&] { return tejHttpAddRequestHeaderRaw(req, "A: b", 0); }, kInvalid},
      {"AddRequestHeaderRaw null text", [&] { return tejHttpAddRequestHeaderRaw(req, nullptr, 1); }, kInvalid},
      {"RemoveRequestHeader unknown", [&] { return tejHttpRemoveRequestHeader(goneConn, "A"); }, kBadId},
      {"RequestGetAllHeaders both null", [&] { return tejHttpRequestGetAllHeaders(req, nullptr, nullptr, buf, &size); },
       kInvalid},
      {"RequestGetAllHeaders template id",
       [&] {
         // Gives pairs a valid capacity, so that the kind of the id is the one thing left to
         // refuse.
         word = 4;
         return tejHttpRequestGetAllHeaders(tmpl, pairs, &word, buf, &size);
       },
       kBadId},
      // Settings.
      {"GetAutoRedirect null", [&] { return tejHttpGetAutoRedirect(req, nullptr); }, kInvalid},
      {"SetAutoRedirect unknown", [&] { return tejHttpSetAutoRedirect(goneTmpl, 1); }, kBadId},
      {"SetResolveRetry negative", [&] { return tejHttpSetResolveRetry(req, -1); }, kInvalid},
      {"SetConnectTimeOut unknown", [&] { return tejHttpSetConnectTimeOut(goneConn, 1000); }, kBadId},
      {"GetNonblock null", [&] { return tejHttpGetNonblock(req, nullptr); }, kInvalid},
      {"GetEpollId null", [&] { return tejHttpGetEpollId(req, nullptr, nullptr); }, kInvalid},
      {"GetCookieEnabled null", [&] { return tejHttpGetCookieEnabled(req, nullptr); }, kInvalid},
      {"HttpsEnableOption 0x40", [&] { return tejHttpsEnableOption(req, 0x40); }, kInvalid},
      {"HttpsDisableOption 0x400", [&] { return tejHttpsDisableOption(req, 0x400); }, kInvalid},
      {"HttpsEnableOptionPrivate 0x400", [&] { return tejHttpsEnableOptionPrivate(req, 0x400); }, 0},
      {"HttpsEnableOptionPrivate 0x2000", [&] { return tejHttpsEnableOptionPrivate(req, 0x2000); }, kInvalid},
      {"HttpsDisableOption unknown", [&] { return tejHttpsDisableOption(goneReq, 1); }, kBadId},
      {"GetIfMode null", [&] { return tejHttpGetIfMode(req, nullptr); }, kInvalid},
      {"GetIcmOption null", [&] { return tejHttpGetIcmOption(req, nullptr); }, kInvalid},
      {"GetIcmOption connection id", [&] { return tejHttpGetIcmOption(conn, &word); }, kBadId},
      {"GetIfMode unknown", [&] { return tejHttpGetIfMode(goneConn, &byte); }, kBadId},
      {"GetAcceptEncodingGZIPEnabled null", [&] { return tejHttpGetAcceptEncodingGZIPEnabled(req, nullptr); },
       kInvalid},
      {"SetProxy null host", [&] { return tejHttpSetProxy(req, 1, 0, nullptr, 8080); }, kInvalid},
      {"SetProxy unknown", [&] { return tejHttpSetProxy(goneReq, 1, 0, "proxy", 8080); }, kBadId},
      {"SetSocketCreationCallback", [&] { return tejHttpSetSocketCreationCallback(req, buf, nullptr); }, kInvalid},
      {"GetEpoll null", [&] { return tejHttpGetEpoll(req, nullptr, &user); }, kInvalid},
      {"CreateEpoll null output", [&] { return tejHttpCreateEpoll(c.id, nullptr); }, kInvalid},
      {"CreateEpoll context 0", [&] { return tejHttpCreateEpoll(0, &eh); }, kBadId},
      {"DestroyEpoll null handle", [&] { return tejHttpDestroyEpoll(c.id, nullptr); }, kInvalid},
      // Authentication and the caches.
      {"SetAuthInfoCallback unknown", [&] { return tejHttpSetAuthInfoCallback(goneConn, nullptr, nullptr); }, kBadId},
      {"SetAuthEnabled unknown", [&] { return tejHttpSetAuthEnabled(goneReq, 1); }, kBadId},
      {"GetAuthEnabled null", [&] { return tejHttpGetAuthEnabled(req, nullptr); }, kInvalid},
      {"GetAuthEnabled unknown", [&] { return tejHttpGetAuthEnabled(goneTmpl, &word); }, kBadId},
      {"AuthCacheFlush context 0", [&] { return tejHttpAuthCacheFlush(0); }, kBadId},
      {"AuthCacheFlush unused context", [&] { return tejHttpAuthCacheFlush(unused); }, kNotInit},
      {"AuthCacheGetEntryMax null", [&] { return tejHttpAuthCacheGetEntryMax(c.id, nullptr); }, kInvalid},
      {"AuthCacheSetEntryMax context 129", [&] { return tejHttpAuthCacheSetEntryMax(129, 4); }, kBadId},
      {"AuthCacheExport both null", [&] { return tejHttpAuthCacheExport(c.id, nullptr, 0, nullptr); }, kInvalid},
      {"AuthCacheImport null block", [&] { return tejHttpAuthCacheImport(c.id, nullptr, 8); }, kInvalid},
      {"AuthCacheImport size 0", [&] { return tejHttpAuthCacheImport(c.id, buf, 0); }, kInvalid},
      {"RedirectCacheFlush context 0", [&] { return tejHttpRedirectCacheFlush(0); }, kBadId},
      {"RedirectCacheFlush unused context", [&] { return tejHttpRedirectCacheFlush(unused); }, kNotInit},
      // Cookie store.
      {"AddCookie null URL", [&] { return tejHttpAddCookie(c.id, nullptr, "a=b", 0); }, kInvalid},
      {"AddCookie null text", [&] { return tejHttpAddCookie(c.id, "http://a/", nullptr, 0); }, kInvalid},
      {"AddCookie context 0", [&] { return tejHttpAddCookie(0, "http://a/", "a=b", 0); }, kBadId},
      {"GetCookie unused context", [&] { return tejHttpGetCookie(unused, "http://a/", buf, &size, sizeof buf); },
       kNotInit},
      {"CookieExport both null", [&] { return tejHttpCookieExport(c.id, nullptr, 0, nullptr); }, kInvalid},
      {"CookieImport null block", [&] { return tejHttpCookieImport(c.id, nullptr, 4); }, kInvalid},
      {"CookieImport size 0", [&] { return tejHttpCookieImport(c.id, buf, 0); }, kInvalid},
      {"SetCookieMaxNum context 0", [&] { return tejHttpSetCookieMaxNum(0, 10); }, kBadId},
      {"SetCookieTotalMaxSize unused context", [&] { return tejHttpSetCookieTotalMaxSize(unused, 10); }, kNotInit},
      {"GetCookieStats null", [&] { return tejHttpGetCookieStats(c.id, nullptr); }, kInvalid},
      {"CookieFlush context 129", [&] { return tejHttpCookieFlush(129); }, kBadId},
      // HTTPS.
      {"HttpsLoadCert context 0", [&] { return tejHttpsLoadCert(0, 0, nullptr, nullptr, nullptr); }, kBadId},
      {"HttpsLoadCert unused context", [&] { return tejHttpsLoadCert(unused, 0, nullptr, nullptr, nullptr); },
       kNotInit},
      {"HttpsUnloadCert context 129", [&] { return tejHttpsUnloadCert(129); }, kBadId},
      {"HttpsGetCaList null", [&] { return tejHttpsGetCaList(c.id, nullptr); }, kInvalid},
      {"HttpsGetCaList context 0", [&] { return tejHttpsGetCaList(0, &caList); }, kBadId},
      {"HttpsFreeCaList null", [&] { return tejHttpsFreeCaList(c.id, nullptr); }, kInvalid},
      {"HttpsSetSslCallback template", [&] { return tejHttpsSetSslCallback(tmpl, verify, nullptr); }, 0},
      {"HttpsSetSslCallback connection", [&] { return tejHttpsSetSslCallback(conn, verify, nullptr); }, 0},
      {"HttpsSetSslCallback request id", [&] { return tejHttpsSetSslCallback(req, verify, nullptr); }, kBadId},
      {"HttpsSetSslCallback unknown", [&] { return tejHttpsSetSslCallback(goneTmpl, verify, nullptr); }, kBadId},
      {"HttpsSetSslVersion request", [&] { return tejHttpsSetSslVersion(req, 3); }, 0},
      {"HttpsSetSslVersion unknown", [&] { return tejHttpsSetSslVersion(goneConn, 3); }, kBadId},
      {"HttpsGetSslError null error", [&] { return tejHttpsGetSslError(req, nullptr, &bits); }, kInvalid},
      {"HttpsGetSslError null bits", [&] { return tejHttpsGetSslError(req, &word, nullptr); }, kInvalid},
      {"HttpsGetSslError template id", [&] { return tejHttpsGetSslError(tmpl, &word, &bits); }, kBadId},
      {"HttpsGetSslError unknown", [&] { return tejHttpsGetSslError(goneReq, &word, &bits); }, kBadId},
      {"HttpsGetSslError connection", [&] { return tejHttpsGetSslError(conn, &word, &bits); }, 0},
      {"SslIsCtxCreated null", [&] { return tejHttpSslIsCtxCreated(conn, nullptr); }, kInvalid},
      {"SslIsCtxCreated template id", [&] { return tejHttpSslIsCtxCreated(tmpl, &word); }, kBadId},
      {"SslIsCtxCreated request",
       [&] {
         // The 7 has to be overwritten. Returning the call's code when it is not 0 and the word
         // otherwise lets the single result column check both: only success together with a
         // written 0 gives 0.
         word = 7;
         const int32_t r = tejHttpSslIsCtxCreated(req, &word);
         return r != 0 ? r : word;  // never created by the library: 0
       },
       0},
      // Debug.
      {"DbgGetConnectionStat null", [&] { return tejHttpDbgGetConnectionStat(conn, nullptr); }, kInvalid},
      {"DbgGetConnectionStat request id", [&] { return tejHttpDbgGetConnectionStat(req, &connStat); }, kBadId},
      {"DbgGetRequestStat null", [&] { return tejHttpDbgGetRequestStat(req, nullptr); }, kInvalid},
      {"DbgGetRequestStat connection id", [&] { return tejHttpDbgGetRequestStat(conn, &reqStat); }, kBadId},
      {"DbgSetPrintf", [&] { return tejHttpDbgSetPrintf(nullptr); }, 0},
  };
  for (const Row& row : rows) {
    // EXPECT and not ASSERT, so one wrong row does not hide those after it, including the rows
    // whose effect is checked below.
    EXPECT_EQ(row.call(), row.expected) << row.what;
  }
  // The private option bit is set, and on a request only.
  Request* r = _tejHttpGetRequest(req);
  // Read from the request's own copy of the settings, where the rows for option 0x400 and for the
  // TLS version 3 left their values.
  EXPECT_NE(r->s.httpsOptions & 0x400, 0u);
  EXPECT_EQ(r->s.tlsVersion, 3u);
  _tejHttpDecrementReqRefOnCtx(r);
  // A fresh connection reports no TLS error and no socket.
  ASSERT_EQ(tejHttpDbgGetConnectionStat(conn, &connStat), 0);
  EXPECT_EQ(connStat.isIdleAndAlive, 0);
  // -1 stands for no socket; 0 would not do, being a possible descriptor.
  EXPECT_EQ(connStat.sock, -1);
  EXPECT_EQ(word, 0);
}

// Compares the whole printout, so spacing and blank lines count too. No context is alive here, and
// the max column has to be 0 as well, even if earlier tests in the process used memory.
TEST(HttpEntry, DebugPrintout) {
  testing::internal::CaptureStdout();
  tejHttpDbgShowStat();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "**** libhttp debug information ****\n\nMEMORY POOL\n current      max\n       0        0\n"
            "\nCONNECTION\nnum. of active connection = 0\n\nREQUEST\nnum. of current request = 0\n");
}

// The sock info line of a connection that has no socket (the peer tests show one that
// has, and one whose socket has gone).
TEST(HttpEntry, ConnectionSockInfoWithoutASocket) {
  // Standard output is captured from before each call, and fetching the text ends the capture, so
  // the second half of the test starts a new one. A null connection and one without a socket print
  // the same line.
  testing::internal::CaptureStdout();
  _tejHttpDbgShowConnectionSockInfo(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "sock: invalid\n");

  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, "Agent/1", 2, 0);
  const int32_t conn = tejHttpCreateConnection(t, "example.com", "http", 8080, 1);
  Connection* k = _tejHttpGetConn(conn);
  ASSERT_NE(k, nullptr);
  testing::internal::CaptureStdout();
  _tejHttpDbgShowConnectionSockInfo(k);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "sock: invalid\n");
  _tejHttpDecrementConnRefOnCtx(k);
}

// A text counts as valid as soon as it has one character, a blank or a line end included; null and
// the empty text do not.
TEST(HttpSmallFunctions, ValidLengthVersionAndClock) {
  const struct {
    const char* text;
    int32_t valid;
  } rows[] = {{nullptr, 0}, {"", 0}, {" ", 1}, {"a", 1}, {"\r\n", 1}};
  for (const auto& row : rows) EXPECT_EQ(_tejHttpHasValidLength(row.text), row.valid) << (row.text ? row.text : "null");
  EXPECT_EQ(_tejHttpGetSdkVersion32(), 0x01000000u);

  // Switches the clock back to real time in its destructor, so that later tests do not find it
  // standing still however this one ends.
  struct ManualClock {
    ManualClock() { host::clock::setManual(true); }
    ~ManualClock() { host::clock::setManual(false); }
  } manual;
  const uint64_t before = _tejHttpGetSystemTimeWide();
  EXPECT_EQ(_tejHttpGetSystemTimeWide(), before);  // the manual clock stands still
  // A step of 2^32 + 5 microseconds moves the low 32 bits by only 5, so a wide clock that lost its
  // upper half would be caught. From 100 the wide time becomes 0x100000069 and the low one 0x69.
  host::clock::advanceUs(0x100000000ull + 5);
  const uint64_t after = _tejHttpGetSystemTimeWide();
  EXPECT_EQ(after - before, 0x100000000ull + 5);
  EXPECT_EQ(_tejHttpGetSystemTimeLow(), static_cast<uint32_t>(after));
}

// The hooks call the function given with the arguments given and hand its answer back;
// without a function they answer a null pointer, nothing, nothing and 0x804311fe.
TEST(HttpSmallFunctions, MemoryHooksWithAndWithoutAFunction) {
  // Static, because the hooks are plain function pointers: the lambdas below may not capture
  // anything, but they can reach variables of static storage.
  static size_t askedSize;
  static void* askedBlock;
  static TejHttpMemoryPoolStats* askedStats;
  static int freed;
  alignas(16) static unsigned char block[64];
  // Statics keep their values when the test is repeated in one process, so they are reset before
  // use.
  askedSize = 0;
  askedBlock = nullptr;
  askedStats = nullptr;
  freed = 0;
  const TejHttpMallocFunc m = [](size_t n) -> void* {
    askedSize = n;
    return block;
  };
  const TejHttpReallocFunc r = [](void* p, size_t n) -> void* {
    askedBlock = p;
    askedSize = n;
    // An address other than the one passed in, so that a wrapper returning its argument instead of
    // the function's answer is noticed.
    return block + 16;
  };
  const TejHttpFreeFunc f = [](void* p) {
    askedBlock = p;
    ++freed;
  };
  const TejHttpMstatFunc st = [](TejHttpMemoryPoolStats* s) -> int32_t {
    askedStats = s;
    // Neither 0 nor an error code, so it can only have come from here.
    return 7;
  };
  TejHttpMemoryPoolStats stats{};
  EXPECT_EQ(_tejHttpMalloc(m, 24), block);
  EXPECT_EQ(askedSize, 24u);
  EXPECT_EQ(_tejHttpRealloc(r, block, 48), block + 16);
  EXPECT_EQ(askedBlock, block);
  EXPECT_EQ(askedSize, 48u);
  _tejHttpFree(f, block + 16);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(askedBlock, block + 16);
  EXPECT_EQ(_tejHttpMstat(st, &stats), 7);
  EXPECT_EQ(askedStats, &stats);

  freed = 0;
  EXPECT_EQ(_tejHttpMalloc(nullptr, 24), nullptr);
  EXPECT_EQ(_tejHttpRealloc(nullptr, block, 48), nullptr);
  _tejHttpFree(nullptr, block);
  EXPECT_EQ(_tejHttpMstat(nullptr, &stats), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(freed, 0);

  // The resolver's hooks hand out usable memory from the process heap.
  auto* p = static_cast<unsigned char*>(resolverAlloc(100));
  ASSERT_NE(p, nullptr);
  // Writing every byte asked for lets a heap checker notice a block that is too small.
  std::memset(p, 0x5a, 100);
  resolverFree(p);
  // Null has to be accepted, as free() accepts it.
  resolverFree(nullptr);
}

// Additions go to the front, so the first match from the head is the newest field. The list
// searched reads X-Empty, x-dup, Accept, X-Dup, and "X-DUP" must give "newer".
TEST(HttpHeaders, SearchExtraHeaderFindsTheFirstNodeOfTheName) {
  Ctx c;
  HeaderNode* list = nullptr;
  EXPECT_EQ(_tejHttpSearchExtraHeader(list, "X-Dup"), nullptr);
  ASSERT_EQ(addHeaderToList(c.id, &list, "X-Dup", "older", TEJ_HTTP_HEADER_ADD), 0);
  ASSERT_EQ(addHeaderToList(c.id, &list, "Accept", "*/*", TEJ_HTTP_HEADER_ADD), 0);
  ASSERT_EQ(addHeaderToList(c.id, &list, "x-dup", "newer", TEJ_HTTP_HEADER_ADD), 0);
  ASSERT_EQ(addHeaderToList(c.id, &list, "X-Empty", "", TEJ_HTTP_HEADER_ADD), 0);
  // A null value means not found, as opposed to the empty text of X-Empty, which is found. "X-Du"
  // and "X-Dupe" check that neither a shorter nor a longer name matches.
  const struct {
    const char* name;
    const char* value;
  } rows[] = {{"X-DUP", "newer"}, {"accept", "*/*"}, {"X-Empty", ""}, {"X-Du", nullptr},
              {"X-Dupe", nullptr}, {"", nullptr},     {nullptr, nullptr}};
  for (const auto& row : rows) {
    const char* v = _tejHttpSearchExtraHeader(list, row.name);
    const char* shown = row.name ? row.name : "null";
    if (row.value) {
      ASSERT_NE(v, nullptr) << shown;
      EXPECT_STREQ(v, row.value) << shown;
    } else {
      EXPECT_EQ(v, nullptr) << shown;
    }
    if (row.name) {
      // The yes-or-no lookup has to agree with the search on every name, the empty one included; a
      // null name is not put to it.
      EXPECT_EQ(hasHeader(list, row.name), row.value != nullptr) << shown;
    }
  }
  // The nodes were allocated under this context's id and are given back before Ctx terminates it.
  _tejHttpFreeHeaderListOnCtx(c.id, list);
}

// The line is the size in lower-case hexadecimal without leading zeros, then CR LF. The result
// counts the characters without the NUL: 0x1a gives two digits and a line end, 4, and needs 5
// bytes of room.
TEST(HttpHeaders, ChunkSizeLine) {
  const struct {
    uint64_t size;
    size_t room;
    int32_t result;
    const char* line;  // null: nothing written
  } rows[] = {
      {0, 16, 3, "0\r\n"},
      {0x1a, 16, 4, "1a\r\n"},
      {0xffffffffu, 16, 10, "ffffffff\r\n"},
      {0x123456789abcdefull, 32, 17, "123456789abcdef\r\n"},
      {0x1a, 5, 4, "1a\r\n"},                    // the line and its NUL fit exactly
      {0x1a, 4, TEJ_HTTP_ERROR_INVALID, ""},     // no room for the NUL: an empty text
      {0x1a, 0, TEJ_HTTP_ERROR_INVALID, nullptr},
  };
  for (const auto& row : rows) {
    char buf[32];
    // Filled with a visible character, so the row without any room can show that not even a NUL
    // was written.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(_buildChunkHeader(buf, row.room, row.size), row.result) << row.size << " in " << row.room;
    if (row.line) {
      EXPECT_STREQ(buf, row.line) << row.size << " in " << row.room;
    } else {
      EXPECT_EQ(buf[0], 'x');
    }
  }
  EXPECT_EQ(_buildChunkHeader(nullptr, 16, 1), TEJ_HTTP_ERROR_INVALID);

  // A request keeps the line it sends.
  Ctx c;
  const int32_t t = tejHttpCreateTemplate(c.id, "Agent/1", 2, 0);
  const int32_t conn = tejHttpCreateConnection(t, "example.com", "http", 8080, 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_POST, "/x", 0);
  Request* r = _tejHttpGetRequest(req);
  ASSERT_NE(r, nullptr);
  // Four digits and the line end make 6. Here the line is allocated and kept in the request, which
  // is why it is freed before the reference goes.
  EXPECT_EQ(_tejHttpBuildChunkHeader(r, 0xbeef), 6);
  EXPECT_STREQ(r->chunkHeader, "beef\r\n");
  EXPECT_EQ(r->chunkHeaderLen, 6u);
  _tejHttpFreeChunkHeader(r);
  EXPECT_EQ(r->chunkHeader, nullptr);
  _tejHttpDecrementReqRefOnCtx(r);
}

// One URI and its expected components. The defaults let a refused row give just the text and the
// code; components not present are expected as empty texts, not null.
struct UriRow {
  const char* text;
  int32_t result;
  // The query keeps its "?" and the fragment its "#", so putting the parts together again needs no
  // extra delimiters for them.
  const char *scheme = "", *user = "", *password = "", *host = "", *path = "", *query = "", *fragment = "";
  uint16_t port = 0;
  // 1 when no "//" introduces the host, as in "mailto:name" or "a/b". The first segment then still
  // goes into the host field.
  int32_t opaque = 0;
};

void expectComponents(const TejHttpUriElement& got, const TejHttpUriElement& want) {
  EXPECT_STREQ(got.scheme, want.scheme);
  EXPECT_STREQ(got.username, want.username);
  EXPECT_STREQ(got.password, want.password);
  EXPECT_STREQ(got.hostname, want.hostname);
  EXPECT_STREQ(got.path, want.path);
  EXPECT_STREQ(got.query, want.query);
  EXPECT_STREQ(got.fragment, want.fragment);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.opaque, want.opaque);
}

TEST(HttpUri, ParseTable) {
  const UriRow rows[] = {
      {"http://u:p@host.example:8080/a/./b/../c?x=1#f", 0, "http", "u", "p", "host.example", "/a/c", "?x=1", "#f", 8080, 0},
      {"https://h/", 0, "https", "", "", "h", "/", "", "", 443, 0},
      {"ftp://h/x", 0, "ftp", "", "", "h", "/x", "", "", 0, 0},
      {"HTTP://H:65535", 0, "HTTP", "", "", "H", "", "", "", 65535, 0},
      {"mailto:name", 0, "mailto", "", "", "name", "", "", "", 0, 1},
      {"a/b", 0, "", "", "", "a", "/b", "", "", 0, 1},
      {"http://h:/p", 0, "http", "", "", "h", "/p", "", "", 80, 0},
      {"http://h?q", 0, "http", "", "", "h", "", "?q", "", 80, 0},
      {"http://h:80?q", TEJ_HTTP_ERROR_URI},
      {"http://h:65536/", TEJ_HTTP_ERROR_URI},
      {"http://h:123456/", TEJ_HTTP_ERROR_URI},
      {"http://h:8x/", TEJ_HTTP_ERROR_URI},
      {"http://h:", 0, "http", "", "", "h", "", "", "", 80, 0},
      {"", 0, "", "", "", "", "", "", "", 0, 1},
      {"1http://h/", 0, "", "", "", "1http", "//h/", "", "", 0, 1},
  };
  for (const UriRow& row : rows) {
    SCOPED_TRACE(row.text);
    size_t need = 0;
    // With neither record nor pool the call only measures. It already gives the final verdict on
    // the text, so refused rows end here.
    ASSERT_EQ(tejHttpUriParse(nullptr, row.text, nullptr, &need, 0), row.result);
    if (row.result != 0) continue;
    // The measured pool is exactly enough; one byte less is refused.
    std::vector<char> pool(need);
    TejHttpUriElement e{};
    // Texts with "./" are left out: sweeping shortens their path, so they need less than was
    // measured and one byte less may still be enough.
    if (need > 1 && !std::strstr(row.text, "./")) {
      EXPECT_EQ(tejHttpUriParse(&e, row.text, pool.data(), nullptr, need - 1), TEJ_HTTP_ERROR_NO_MEMORY);
    }
    ASSERT_EQ(tejHttpUriParse(&e, row.text, pool.data(), nullptr, need), 0);
    TejHttpUriElement want{};
    want.scheme = row.scheme;
    want.username = row.user;
    want.password = row.password;
    want.hostname = row.host;
    want.path = row.path;
    want.query = row.query;
    want.fragment = row.fragment;
    want.port = row.port;
    want.opaque = row.opaque;
    expectComponents(e, want);
  }
  size_t need = 0;
  EXPECT_EQ(tejHttpUriParse(nullptr, nullptr, nullptr, &need, 0), TEJ_HTTP_ERROR_URI);
  // Without a pool and without a place for the size there is nothing the call could deliver.
  EXPECT_EQ(tejHttpUriParse(nullptr, "http://h", nullptr, nullptr, 0), TEJ_HTTP_ERROR_INVALID);
}

// The text the builder writes for a parsed URI with mask, parsed again and built again
// with all components; "<refused>" when the second parse fails.
std::string rebuilt(const TejHttpUriElement& e, uint32_t mask, TejHttpUriElement* again, std::vector<char>* pool) {
  // The size includes the NUL. The string is made that long for the builder to write into and then
  // cut by one, so the terminator does not become part of the text.
  size_t need = 0;
  EXPECT_EQ(tejHttpUriBuild(nullptr, &need, 0, &e, mask), 0);
  std::string text(need, '\0');
  EXPECT_EQ(tejHttpUriBuild(text.data(), nullptr, need, &e, mask), 0);
  text.resize(need - 1);
  if (tejHttpUriParse(nullptr, text.c_str(), nullptr, &need, 0) != 0) return "<refused>";
  // The pool belongs to the caller because the components in again point into it; it has to live
  // as long as they are read.
  pool->assign(need, '\0');
  EXPECT_EQ(tejHttpUriParse(again, text.c_str(), pool->data(), nullptr, need), 0);
  return text;
}

// Parse, build (with all components, and without the user information as the
// authentication cache keeps a URI), parse: the same components, or the first parse
// refuses the text.
void expectRoundTrip(const char* text) {
  size_t need = 0;
  // A refused text has nothing to compare. Refusing is a valid answer here, which lets the
  // exhaustive run below feed in any text.
  if (tejHttpUriParse(nullptr, text, nullptr, &need, 0) != 0) return;
  std::vector<char> pool(need);
  TejHttpUriElement e{};
  ASSERT_EQ(tejHttpUriParse(&e, text, pool.data(), nullptr, need), 0);
  // 0xcf leaves out the two bits 0x30 for user name and password and keeps the others.
  for (uint32_t mask : {TEJ_HTTP_URI_BUILD_WITH_ALL, 0xcfu}) {
    TejHttpUriElement a{};
    std::vector<char> againPool;
    const std::string built = rebuilt(e, mask, &a, &againPool);
    SCOPED_TRACE(std::string(text) + " -> " + built);
    ASSERT_NE(built, "<refused>");
    TejHttpUriElement want = e;
    // Without the user information both parts are expected empty in the second parse; everything
    // else must match the first parse unchanged.
    if (!(mask & TEJ_HTTP_URI_BUILD_WITH_USERNAME)) want.username = want.password = "";
    expectComponents(a, want);
  }
}

TEST(HttpUri, ParseBuildParseGivesTheSameUriOrRefusesIt) {
  const struct {
    const char* text;
    int32_t result;
  } rows[] = {
      // Found by fuzzing the authentication cache import: an empty host before a path
      // of "//" comes back as an authority.
      {"@//:G", TEJ_HTTP_ERROR_URI},
      {"http@://h2.example.com:8443/", TEJ_HTTP_ERROR_URI},
      {"http::////h", TEJ_HTTP_ERROR_URI},
      {"x:@//h/", TEJ_HTTP_ERROR_URI},
      // A second '@' after the host would be read as the user information once the
      // first is left out.
      {"a@b@c", TEJ_HTTP_ERROR_URI},
      {"http://a@b@c/", TEJ_HTTP_ERROR_URI},
      // A port of 0 would come back as the scheme's default port.
      {"http://h:0/", TEJ_HTTP_ERROR_URI},
      // Forms that come back the same are still taken.
      {"http://u:p@host.example:8080/a/./b/../c?x=1#f", 0},
      {"https://h:443/", 0},
      {"mailto:joe@example.com", 0},
      {"x::5/", 0},
      {"a/b", 0},
      {"../c", 0},
      {"1http://h/", 0},
      {"http:////a", 0},
      {"h:0/", 0},
      {"", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    size_t need = 0;
    EXPECT_EQ(tejHttpUriParse(nullptr, row.text, nullptr, &need, 0), row.result);
    expectRoundTrip(row.text);
  }
  // Every text of up to five characters over the characters that delimit components.
  const std::string alphabet = "@/:h1.?";
  // Seven characters and lengths 0 to 5 give 1 + 7 + 49 + 343 + 2,401 + 16,807 = 19,608 texts,
  // each sent through the round trip twice, once for each mask.
  std::string text;
  // A std::function captured by reference, because a lambda cannot call itself by name. The text
  // is checked before it is extended, so every prefix has its turn, the empty one included.
  std::function<void(size_t)> all = [&](size_t left) {
    expectRoundTrip(text.c_str());
    // Stops at the first fatal failure, since thousands of further texts would probably fail for
    // the same reason.
    if (left == 0 || ::testing::Test::HasFatalFailure()) return;
    for (char c : alphabet) {
      text.push_back(c);
      all(left - 1);
      // Takes the character back so that the shared text is the same for the next one in the
      // alphabet.
      text.pop_back();
    }
  };
  all(5);
}

// A text that ends at the last byte of a page whose next page is mapped without access: a
// read past its NUL faults in every build, sanitizer or not.
class GuardedText {
 public:
  // Maps two pages, closes the second and puts the text at the end of the first. With pages of
  // 4,096 bytes "h%" takes 3, starts at offset 4,093 and has its NUL at 4,095. Text and NUL have
  // to fit in one page.
  explicit GuardedText(const char* text) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    size_ = 2 * page;
    // base_ and size_ are already set, so the destructor unmaps the pages after this return too,
    // while text_ stays null to report the failure.
    if (::mprotect(base_ + page, page, PROT_NONE) != 0) return;
    const size_t n = std::strlen(text) + 1;
    text_ = base_ + page - n;
    std::memcpy(text_, text, n);
  }
  ~GuardedText() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  // A copy would unmap the same pages a second time.
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  // Null when the pages could not be set up.
  const char* get() const { return text_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  char* text_ = nullptr;
};

// What the URI calls make of one text: each call's result, the size it asks for and
// what it wrote.
std::vector<std::string> uriCallsOn(const char* text) {
  // Records a line for each call, so that two runs over equal texts can be compared as a whole and
  // a difference names the call it came from.
  std::vector<std::string> seen;
  char out[64] = {};
  size_t need = 0;
  // The call passed as the argument runs before this body, so need and out already hold its
  // results. Both are cleared afterwards, or one call's leftovers would show up in the next line.
  auto note = [&](const char* call, int32_t rc) {
    seen.push_back(std::string(call) + " " + std::to_string(rc) + " " + std::to_string(need) + " " +
                   std::string(out, strnlen(out, sizeof out)));
    std::memset(out, 0, sizeof out);
    need = 0;
  };
  note("parse", tejHttpUriParse(nullptr, text, nullptr, &need, 0));
  note("unescape", tejHttpUriUnescape(out, &need, sizeof out, text));
  note("escape", tejHttpUriEscape(out, &need, sizeof out, text));
  note("merge", tejHttpUriMerge(out, "http://a/b", text, &need, sizeof out, 0));
  return seen;
}

TEST(HttpUri, MalformedTextIsNotReadPastItsEnd) {
  // Each text ends just before a page without access, so a read past the NUL faults; the
  // calls give the same answers as on the text followed by more characters past its NUL,
  // which a call that read on would take in.
  const char* texts[] = {"http://", "http:", ":", "//", "http://u@", "http://h:1", "h%", "%4", "http://h:99999"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const GuardedText guarded(t);
    ASSERT_NE(guarded.get(), nullptr) << std::strerror(errno);
    // Appended after an explicit NUL, the extra characters lie past the end that c_str() shows. A
    // call that read on would find a port, a host and an escape there and answer differently.
    std::string trailed(t);
    trailed.push_back('\0');
    trailed.append("x:1/@%41?#");
    EXPECT_EQ(uriCallsOn(guarded.get()), uriCallsOn(trailed.c_str()));
  }
}

TEST(HttpUri, BuildEscapeUnescapeSweep) {
  char out[128];
  size_t need = 0;
  TejHttpUriElement e{};
  e.opaque = 1;
  e.scheme = "https";
  e.hostname = "host";
  e.port = 443;
  // Mask 0x06 asks for host and port. 443 is the default for https and is left out, which gives
  // "host" and a size of 5 with the NUL.
  ASSERT_EQ(tejHttpUriBuild(out, &need, sizeof out, &e, 0x06), 0);
  EXPECT_STREQ(out, "host");
  EXPECT_EQ(need, 5u);
  e.port = 8443;
  ASSERT_EQ(tejHttpUriBuild(out, nullptr, sizeof out, &e, 0x06), 0);
  EXPECT_STREQ(out, "host:8443");
  // Without a scheme there is no default to compare with, so even port 80 is written out.
  e.scheme = "";
  e.port = 80;
  ASSERT_EQ(tejHttpUriBuild(out, nullptr, sizeof out, &e, 0x06), 0);
  EXPECT_STREQ(out, "host:80");
  // "host:80" has seven characters and needs eight bytes.
  EXPECT_EQ(tejHttpUriBuild(out, nullptr, 7, &e, 0x06), TEJ_HTTP_ERROR_NO_MEMORY);
  TejHttpUriElement f{0, "http", "u", "p", "h", "/x", "?q", "#f", 81};
  ASSERT_EQ(tejHttpUriBuild(out, nullptr, sizeof out, &f, TEJ_HTTP_URI_BUILD_WITH_ALL), 0);
  EXPECT_STREQ(out, "http://u:p@h:81/x?q#f");
  EXPECT_EQ(tejHttpUriBuild(out, nullptr, sizeof out, nullptr, 0xff), TEJ_HTTP_ERROR_URI);

  // The blank, "+", "/" and the byte 0xe3 become three characters each with capital digits, and
  // "~" stays: 4 plain and 4 escaped characters make 4 + 12, and 17 with the NUL.
  ASSERT_EQ(tejHttpUriEscape(out, &need, sizeof out, "a b+c/~\xe3"), 0);
  EXPECT_STREQ(out, "a%20b%2Bc%2F~%E3");
  EXPECT_EQ(need, 17u);
  ASSERT_EQ(tejHttpUriEscape(nullptr, &need, 0, ""), 0);
  EXPECT_EQ(need, 1u);
  EXPECT_EQ(tejHttpUriEscape(out, nullptr, 3, "a b"), TEJ_HTTP_ERROR_NO_MEMORY);
  EXPECT_EQ(tejHttpUriEscape(nullptr, nullptr, 0, "x"), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpUriUnescape(out, &need, sizeof out, "%zz"), TEJ_HTTP_ERROR_URI);
  // Only percent sequences are decoded; a "+" stays a plus and does not turn into a blank.
  ASSERT_EQ(tejHttpUriUnescape(out, &need, sizeof out, "%41%42+c"), 0);
  EXPECT_STREQ(out, "AB+c");
  EXPECT_EQ(need, 5u);
  EXPECT_EQ(tejHttpUriUnescape(out, nullptr, 4, "%41%42+c"), TEJ_HTTP_ERROR_NO_MEMORY);

  // The sweep is narrower than full dot-segment removal: relative paths stay as they are, and so
  // does a final ".." or "." without a slash after it. A ".." that would climb above the root is
  // dropped.
  const struct {
    const char* in;
    const char* out;
  } sweeps[] = {{"/a/b/../../../c", "/c"}, {"/a/..", "/a/.."}, {"/a/./b/", "/a/b/"}, {"a/../b", "a/../b"},
                {"/a//b", "/a//b"},        {"/./.", "/."},       {"/", "/"}};
  for (const auto& s : sweeps) {
    // The size covers the NUL, so the terminator is copied along with the path.
    ASSERT_EQ(tejHttpUriSweepPath(out, s.in, std::strlen(s.in) + 1), 0);
    EXPECT_STREQ(out, s.out) << s.in;
  }
  EXPECT_EQ(tejHttpUriSweepPath(out, "x", 0), 0);
  EXPECT_EQ(tejHttpUriSweepPath(nullptr, "x", 2), TEJ_HTTP_ERROR_INVALID);

  TejHttpUriElement copy{};
  char pool[64];
  ASSERT_EQ(tejHttpUriCopy(&copy, &f, pool, sizeof pool, &need), 0);
  // 14 bytes: scheme, user, password, host and path with their NULs, 5 + 2 + 2 + 2 + 3. The query
  // is not part of the copy, and its pointer comes back null.
  EXPECT_EQ(need, 5u + 4 + 1 + 2 + 1 + 1);
  EXPECT_STREQ(copy.hostname, "h");
  EXPECT_EQ(copy.query, nullptr);
  EXPECT_EQ(tejHttpUriCopy(&copy, &f, pool, 3, nullptr), TEJ_HTTP_ERROR_NO_MEMORY);
}

// Reference resolution: every example of RFC 3986 section 5.4.
TEST(HttpUri, MergeRfc3986Examples) {
  // For "../g" the base path is cut after its last slash to /b/c/, the reference is appended, and
  // /b/c/../g is swept to /b/g. "http:g" has a scheme of its own and is taken as it stands, not
  // resolved.
  const char* base = "http://a/b/c/d;p?q";
  const struct {
    const char* rel;
    const char* want;
  } rows[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& row : rows) {
    size_t need = 0;
    // Measured first, then written into exactly that much room, and refused with one byte less:
    // the measured size has to be that of the swept result, not an upper estimate.
    ASSERT_EQ(tejHttpUriMerge(nullptr, base, row.rel, &need, 0, 0), 0) << row.rel;
    std::vector<char> out(need);
    ASSERT_EQ(tejHttpUriMerge(out.data(), base, row.rel, nullptr, need, 0), 0) << row.rel;
    EXPECT_STREQ(out.data(), row.want) << row.rel;
    if (need > 1) {
      EXPECT_EQ(tejHttpUriMerge(out.data(), base, row.rel, nullptr, need - 1, 0), TEJ_HTTP_ERROR_NO_MEMORY);
    }
  }
  size_t need = 0;
  // The last argument has to be 0. In the call after it the reference is fine and the port of the
  // base is out of range, so the base is checked as well.
  EXPECT_EQ(tejHttpUriMerge(nullptr, base, "g", &need, 0, 1), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpUriMerge(nullptr, "http://a:99999/", "g", &need, 0, 0), TEJ_HTTP_ERROR_URI);
}

// The small helpers: a scheme id reads -1 whenever the scheme is not taken, a null text
// included; a number's characters count by their byte value, also above 0x7f (char is
// signed here, unsigned on the console); a parse that fills its record reports the size
// of what it stored, the path as swept.
TEST(HttpUri, HelpersGiveTheirResultsOnEveryInput) {
  const struct {
    const char* text;
    int32_t result, id;
  } schemes[] = {
      {"http", 0, 0}, {"HTTPS", 0, 1}, {"ftp", TEJ_HTTP_ERROR_UNKNOWN_SCHEME, -1},
      {nullptr, TEJ_HTTP_ERROR_INVALID, -1},
  };
  for (const auto& row : schemes) {
    // Starts at a value that no row expects, so the -1 of a refused scheme must really have been
    // written, for a null text too.
    int32_t id = 7;
    EXPECT_EQ(_tejHttpParseScheme(row.text, &id), row.result) << (row.text ? row.text : "null");
    EXPECT_EQ(id, row.id) << (row.text ? row.text : "null");
  }
  EXPECT_EQ(_tejHttpParseScheme("http", nullptr), TEJ_HTTP_ERROR_INVALID);

  // Each character up to a blank or the end multiplies by ten and adds its byte value less 48,
  // digit or not: "1a" gives 10 + 49 = 59 and "2\xff" gives 20 + 207 = 227. Callers that need
  // digits have to check them first.
  const struct {
    const char* text;
    uint64_t value;
  } numbers[] = {
      {"1234 5", 1234}, {"18446744073709551615", UINT64_MAX}, {"", 0}, {nullptr, 0},
      {"1a", 10 + ('a' - '0')}, {"\xe3", 0xe3 - '0'}, {"2\xff", 20 + 0xff - '0'},
  };
  for (const auto& row : numbers) EXPECT_EQ(_tejHttpAtoi64(row.text), row.value) << (row.text ? row.text : "null");

  const struct {
    const char* text;
    // Measuring counts the path as written, "/a/./b/../c" with 12 bytes, and filling counts it as
    // stored, "/a/c" with 5. The first row therefore gives 27 and 20, the second the same sum
    // twice.
    size_t measured, filled;
  } parses[] = {
      // scheme, user, password, host, path, query, fragment, each with its NUL
      {"http://h/a/./b/../c?x#f", 5 + 1 + 1 + 2 + 12 + 3 + 3, 5 + 1 + 1 + 2 + 5 + 3 + 3},
      {"http://h/a/c", 5 + 1 + 1 + 2 + 5 + 1 + 1, 5 + 1 + 1 + 2 + 5 + 1 + 1},
  };
  for (const auto& row : parses) {
    size_t need = 0;
    ASSERT_EQ(tejHttpUriParse(nullptr, row.text, nullptr, &need, 0), 0) << row.text;
    EXPECT_EQ(need, row.measured) << row.text;
    std::vector<char> pool(need);
    TejHttpUriElement e{};
    size_t filled = 0;
    ASSERT_EQ(tejHttpUriParse(&e, row.text, pool.data(), &filled, pool.size()), 0) << row.text;
    EXPECT_STREQ(e.path, "/a/c") << row.text;
    EXPECT_EQ(filled, row.filled) << row.text;
  }
}

// The result is the number of bytes read, line end included: 15 characters and CR LF give 17. A
// line without its line feed is refused, since more of it may still be on the way.
TEST(HttpParsers, StatusLineTable) {
  const struct {
    const char* line;
    int32_t result, major = 0, minor = 0, code = 0;
    // The phrase begins with the blank after the code and is empty when the line ends right there.
    const char* phrase = "";
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n", 17, 1, 1, 200, " OK"},
      {"HTTP/10.2 404 Not Found\n", 24, 10, 2, 404, " Not Found"},
      {"HTTP/1.0 200\r\n", 14, 1, 0, 200, ""},
      {"HTTP/1.1 200 OK", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 2x0 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"http/1.1 200 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1 200 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1  200 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/99999999999.1 200 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      // Three digits from 100 to 999 and nothing more: a longer number is no status code.
      {"HTTP/1.1 99999999999999999999 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 2000 OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 200OK\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 099 Low\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 000 Zero\r\n", TEJ_HTTP_ERROR_PARSE},
      {"HTTP/1.1 999 High\r\n", 19, 1, 1, 999, " High"},
      {"HTTP/1.1 100\n", 13, 1, 1, 100, ""},
  };
  for (const auto& row : rows) {
    int32_t major = -1, minor = -1, code = -1;
    const char* phrase = nullptr;
    size_t plen = 0;
    const int32_t r = tejHttpParseStatusLine(row.line, std::strlen(row.line), &major, &minor, &code, &phrase, &plen);
    EXPECT_EQ(r, row.result) << row.line;
    if (r < 0) continue;
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, row.minor);
    EXPECT_EQ(code, row.code);
    // The phrase points into the line and has no NUL of its own, so it has to be taken by its
    // length.
    EXPECT_EQ(std::string(phrase, plen), row.phrase);
  }
  int32_t a, b, c;
  const char* p;
  size_t l;
  EXPECT_EQ(tejHttpParseStatusLine(nullptr, 0, &a, &b, &c, &p, &l), TEJ_HTTP_ERROR_PARSE);
  EXPECT_EQ(tejHttpParseStatusLine("HTTP/1.1 200 OK\r\n", 17, nullptr, &b, &c, &p, &l), TEJ_HTTP_ERROR_PARSE_INVALID);
}

// The block mixes the forms a field can have: folded over two lines, empty, ended by a bare line
// feed, and last without any line end. "Content" checks that the beginning of a name does not
// match.
TEST(HttpParsers, HeaderFieldTable) {
  const std::string block =
      "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nX-Fold: first\r\n\tsecond\r\nEmpty:\r\nBare: v\nLast: end";
  const struct {
    const char* name;
    int32_t found;  // 1 value, 0 empty, else the code
    const char* value = "";
  } rows[] = {
      {"content-length", 1, "42"}, {"X-Fold", 1, "first\r\n\tsecond"}, {"Empty", 0, ""},
      {"Bare", 1, "v"},            {"Last", 1, "end"},                 {"Missing", TEJ_HTTP_ERROR_PARSE_ABSENT, ""},
      {"Content", TEJ_HTTP_ERROR_PARSE_ABSENT, ""},
  };
  for (const auto& row : rows) {
    const char* v = nullptr;
    // Set to 99 so that an empty field has to write the length 0 itself.
    size_t len = 99;
    const int32_t r = tejHttpParseResponseHeader(block.data(), block.size(), row.name, &v, &len);
    if (row.found == 1) {
      ASSERT_GT(r, 0) << row.name;
      EXPECT_EQ(std::string(v, len), row.value);
      // The result is the offset just past the value. For Content-Length the status line takes 17
      // bytes and the name with colon and blank 16, so the value starts at 33, is 2 long, and the
      // result is 35.
      EXPECT_EQ(static_cast<size_t>(r), static_cast<size_t>(v - block.data()) + len);
    } else if (row.found == 0) {
      // A field that is there but empty gives 0 and a null value, while an absent one gives a
      // negative code, so callers have to tell the two apart by the result.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(len, 0u);
    } else {
      EXPECT_EQ(r, row.found) << row.name;
    }
  }
  const char* v;
  size_t len;
  // An empty block is valid and simply lacks the field; a null block is an error in itself, and a
  // null name is a third case with its own code.
  EXPECT_EQ(tejHttpParseResponseHeader("", 0, "A", &v, &len), TEJ_HTTP_ERROR_PARSE_ABSENT);
  EXPECT_EQ(tejHttpParseResponseHeader(nullptr, 0, "A", &v, &len), TEJ_HTTP_ERROR_PARSE);
  EXPECT_EQ(tejHttpParseResponseHeader("A: b", 4, nullptr, &v, &len), TEJ_HTTP_ERROR_PARSE_INVALID);
}

// Blanks after the digits are accepted, but a sign, a letter or a second number is not. The
// largest length taken is 2^63 - 1, so the value still fits a signed 64-bit integer; one more is
// refused instead of wrapping.
TEST(HttpParsers, ContentLengthIsDigitsOnly) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value = 0;
  } rows[] = {{"0", true, 0},          {"123", true, 123}, {"12 ", true, 12},     {"", false, 0},
              {"-1", false, 0},        {"+5", false, 0},   {"1a", false, 0},      {"1 2", false, 0},
              {"9223372036854775807", true, 9223372036854775807ull},
              {"9223372036854775808", false, 0},           {"99999999999999999999999", false, 0}};
  for (const auto& row : rows) {
    uint64_t v = 0;
    EXPECT_EQ(parseContentLength(row.text, std::strlen(row.text), &v), row.ok) << row.text;
    // The value is compared only for accepted texts, so what a refusal leaves in v is not laid
    // down here.
    if (row.ok) {
      EXPECT_EQ(v, row.value);
    }
  }
}

}  // namespace
