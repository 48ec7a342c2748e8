// Contexts and their slots, the port layer's instances, sockets and time, PEM to DER,
// certificate inspection, the CA list loader with its digest check and the connection
// functions that need no peer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "host/clock.h"
#include "host/fault.h"
#include "host/path.h"
#include "net/net.h"
#include "platform/platform_errors.h"
#include "tls/ca_list.h"
#include "tls/ssl.h"
#include "tls/ssl_port.h"
#include "tls_peer.h"
#include "testing/wait.h"

using namespace tlstest;

namespace {

// Drives the TLS library through its context, connection and certificate calls and through the
// port layer below them, and compares the result codes, buffers and pool figures with values made
// by OpenSSL and the host helpers. A test typically takes a context or an instance, works on it
// and gives it back, because slots, instance entries, the clock, armed faults and the CA list file
// belong to the whole process and the next test counts on finding them as they were. Calls that
// fill a buffer are often made twice, once with null to learn the size and once for the data. The
// two library tests run in child processes, since they need control over how the process starts or
// ends.
constexpr uint32_t kPool = 0x40000;

// Holds no state for the tests: each one makes and ends its own contexts or instances.
class TlsContext : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so whatever it sets up is shared by them all.
  static void SetUpTestSuite() { hostRoot(); }
};

// Reads the file anew on each call, so a test that has changed it sees the change. The check is
// EXPECT because ASSERT can only return from a void function; after a failed read the caller
// carries on with whatever text it got.
std::string caListText() {
  std::string file;
  EXPECT_TRUE(oxa::certgen::readFile(host::map(TEJ_SSL_CA_LIST_PATH), file));
  return file;
}

// The result only points into the string: the string must outlive the record and must not grow or
// be reassigned while the record is in use. The size leaves out the terminating NUL.
TejSslData record(std::string& text) {
  return TejSslData{reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size())};
}

// Encodes in two passes: with a null output i2d_X509 only returns the length, then the second call
// writes into a vector of that size.
std::vector<uint8_t> der(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not the
  // vector's own pointer.
  uint8_t* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The library starts itself: a program (or a library) whose first call is tejSslInit
// gets a context. Run in a fresh process, where nothing has started the library yet.
int startFreshContext() {
  const int32_t id = tejSslInit(kPool);
  if (id <= 0) {
    std::fprintf(stderr, "tejSslInit: 0x%08x\n", static_cast<uint32_t>(id));
    return 1;
  }
  // Status 2 tells a failed shutdown of the context, or an explicit start that does not answer 1,
  // from status 1, which means no context at all. The context is ended first, and the explicit
  // start is not tried if that fails.
  return tejSslTerm(id) == 0 && tejSslGlobalInit() == 1 ? 0 : 2;
}

TEST(TlsLibrary, FirstCallMayBeContextCreation) {
  // The threadsafe style runs the test binary again for the child instead of only forking. A plain
  // fork would inherit a library that an earlier test had already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(startFreshContext()), ::testing::ExitedWithCode(0), "");
}

// The process exits after its shutdown sequence while threads of its own may still be in
// a TLS connection: OpenSSL's state stays usable to the end of the exit. A handler that
// runs after every other exit handler (registered before the library starts) still makes
// a TLS context.
void makeContextAtExit() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    std::fprintf(stderr, "no TLS context at exit\n");
    // Ends at once with status 3, which overrides the 0 the process was exiting with and fails the
    // test. Calling std::exit from inside an exit handler is undefined.
    std::_Exit(3);
  }
  SSL_CTX_free(ctx);
}

TEST(TlsLibrary, StaysUsableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers run in reverse order of registration, so swapping the first two statements would
  // let the handler run before the library's own and the test would no longer cover the late case.
  EXPECT_EXIT(
      {
        std::atexit(makeContextAtExit);
        tejSslGlobalInit();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Fills the whole table of 128 contexts, so it needs every other context of the process to have
// been ended before it starts.
TEST_F(TlsContext, SlotsAreHandedOutInTurnAndReused) {
  // The turn goes on from the last slot the process took: one taken and given back here
  // marks where.
  const int32_t last = tejSslInit(kPool);
  ASSERT_GT(last, 0);
  ASSERT_EQ(tejSslTerm(last), 0);
  std::vector<int32_t> ids;
  for (int i = 0; i < 128; ++i) {
    const int32_t id = tejSslInit(kPool);
    ASSERT_GT(id, 0);
    // Ids run from 1 to 128 and wrap. With last = 5, i = 0 gives 6, i = 122 gives 128, i = 123
    // gives 1 and i = 127 gives 5, so the slot given back above is the last one to be handed out
    // again.
    EXPECT_EQ(id, (last + i) % 128 + 1) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(tejSslInit(kPool), TEJ_SSL_ERROR_NO_SPACE);
  // The search starts after the last slot taken and never looks at that slot itself: two
  // slots other than the last one taken.
  const int32_t a = ids[4];
  // The neighbour right after a in the turn: with last = 5, a is 10 and b is 11. The order
  // expected below depends on the two being adjacent.
  const int32_t b = ids[5];
  ASSERT_EQ(tejSslTerm(a), 0);
  EXPECT_EQ(tejSslInit(kPool), a);
  ASSERT_EQ(tejSslTerm(a), 0);
  EXPECT_EQ(tejSslInit(kPool), TEJ_SSL_ERROR_NO_SPACE);  // a was the last taken
  ASSERT_EQ(tejSslTerm(b), 0);
  // Both a and b are free now, and the search starts just after a, so b comes first. The next
  // search starts after b and goes nearly all the way round before it reaches a.
  EXPECT_EQ(tejSslInit(kPool), b);
  EXPECT_EQ(tejSslInit(kPool), a);
  // The list is still right: a and b were freed and taken again under the same numbers.
  for (int32_t id : ids) EXPECT_EQ(tejSslTerm(id), 0);
  // A pool too small to hold anything fails and leaves its slot free.
  EXPECT_EQ(tejSslInit(16), TEJ_SSL_KIT_NO_MEMORY);
  const int32_t id = tejSslInit(kPool);
  EXPECT_GT(id, 0);
  EXPECT_EQ(tejSslTerm(id), 0);
}

TEST_F(TlsContext, ContextIdsAreChecked) {
  // 0 and 129 lie just outside the valid range of 1 to 128 and are refused as ids. 77 below is
  // within the range but not in use, which gives a different code.
  EXPECT_EQ(tejSslTerm(0), TEJ_SSL_ERROR_INVALID_ID);
  EXPECT_EQ(tejSslTerm(129), TEJ_SSL_ERROR_INVALID_ID);
  TejSslMemoryPoolStats stats{};
  EXPECT_EQ(tejSslGetMemoryPoolStats(77, &stats), TEJ_SSL_ERROR_NOT_INITIALIZED);
  const int32_t id = tejSslInit(kPool);
  ASSERT_GT(id, 0);
  EXPECT_EQ(tejSslGetMemoryPoolStats(id, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(tejSslGetMemoryPoolStats(id, &stats), 0);
  EXPECT_GT(stats.currentInuseSize, 16384u);  // the context buffer at least
  EXPECT_GE(stats.maxInuseSize, stats.currentInuseSize);
  int32_t instance = 0;
  ASSERT_EQ(tejSslGetNanoSSLModuleId(id, &instance), 0);
  EXPECT_EQ(GC_verifyInstanceId(instance), 0);
  EXPECT_EQ(tejSslTerm(id), 0);
  // The instance belongs to the context and ends with it, so an instance id read earlier must not
  // be used after tejSslTerm.
  EXPECT_EQ(GC_verifyInstanceId(instance), TEJ_SSL_KIT_UNKNOWN_INSTANCE);
}

// Gives instances made directly by the tests the ordinary heap. It must stay paired with testFree,
// since an instance is handed both.
void* testAlloc(size_t size, void*) { return std::malloc(size); }
void testFree(void* p, void*) { std::free(p); }

TEST_F(TlsContext, InstanceTableRefusesStaleIdsAndOverflow) {
  std::vector<int32_t> ids;
  int32_t id = 0;
  while (MOCANA_initMocana(testAlloc, testFree, nullptr, &id) == 0) ids.push_back(id);
  // Every entry of the table must have been free at the start: an instance left behind by an
  // earlier test would make this count too small.
  EXPECT_EQ(ids.size(), TEJ_SSL_INSTANCE_TABLE_SIZE);
  EXPECT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), TEJ_SSL_KIT_NO_INSTANCE);
  int32_t old = ids.back();
  // MOCANA_freeMocana sets the caller's variable to 0, so the old value has to be copied
  // beforehand to be tried again later.
  const int32_t kept = old;
  ASSERT_EQ(MOCANA_freeMocana(&old), 0);
  EXPECT_EQ(old, 0);
  ASSERT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), 0);  // the same entry, next generation
  // The low 16 bits name the entry. Only one entry was free, so the new instance had to land
  // there; the two ids differ in the upper bits alone, and that is how the old one is recognised
  // as stale.
  EXPECT_EQ(id & 0xffff, kept & 0xffff);
  // The two checks report the same stale id differently: GC_checkInstanceId says why it is
  // refused, GC_verifyInstanceId only that no such instance is known.
  EXPECT_EQ(GC_checkInstanceId(kept), TEJ_SSL_KIT_STALE_ID);
  EXPECT_EQ(GC_verifyInstanceId(kept), TEJ_SSL_KIT_UNKNOWN_INSTANCE);
  EXPECT_EQ(GC_checkInstanceId(-1), TEJ_SSL_KIT_BAD_INDEX);
  // The old id in the list is dead; without this replacement the loop would fail on it and leave
  // the new instance in the table.
  ids.back() = id;
  for (int32_t& i : ids) ASSERT_EQ(MOCANA_freeMocana(&i), 0);
}

// A stale id: an instance made and freed again.
int32_t staleInstance() {
  // Callers make their own live instance first, so the entry freed here is a different one from
  // theirs.
  int32_t id = 0;
  EXPECT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), 0);
  const int32_t stale = id;
  EXPECT_EQ(MOCANA_freeMocana(&id), 0);
  return stale;
}

TEST_F(TlsContext, ModuleSlotsRegisterOnceWithTheirCodes) {
  int32_t id = 0;
  ASSERT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), 0);
  const int32_t stale = staleInstance();
  // The instance registered every slot but 5; only the TLS layer has a data block.
  auto* tls = static_cast<uint8_t*>(GC_getUserContext(id, TEJ_SSL_MODULE_TLS));
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(std::count(tls, tls + TEJ_SSL_TLS_MODULE_DATA_SIZE, 0), static_cast<long>(TEJ_SSL_TLS_MODULE_DATA_SIZE));
  // Null is the answer alike for a slot registered without data, for the unregistered slot 5 and
  // for the out-of-range 7 and -1, so a null result does not tell which case it is.
  for (int32_t slot : {1, 2, 3, 4, 5, 6, 7, -1}) EXPECT_EQ(GC_getUserContext(id, slot), nullptr) << slot;
  EXPECT_EQ(GC_getUserContext(stale, TEJ_SSL_MODULE_TLS), nullptr);
  void* data = nullptr;
  // The calls run while the array is being built, in the order of the rows, and only their results
  // are stored. Slot 5 must therefore stay after the rows that expect it to be unregistered. Mask
  // 6, whose lowest bit is clear, is refused, while 0 is accepted.
  const struct {
    const char* what;
    int32_t rc;
    int32_t expect;
  } rows[] = {
      {"CA_MGMT_init again", CA_MGMT_init(id), TEJ_SSL_KIT_REGISTERED},
      {"CERT_STORE_init again", CERT_STORE_init(id), TEJ_SSL_KIT_REGISTERED},
      {"GC_SSL_init again", GC_SSL_init(id), TEJ_SSL_KIT_REGISTERED},
      {"TEJ_rtosInit again", TEJ_rtosInit(id), TEJ_SSL_KIT_REGISTERED},
      {"TEJ_TCP_init again", TEJ_TCP_init(id), TEJ_SSL_KIT_REGISTERED},
      {"TEJ_TCP_init stale", TEJ_TCP_init(stale), TEJ_SSL_KIT_UNKNOWN_INSTANCE},
      {"shutdowns", TEJ_rtosShutdown() | TEJ_TCP_shutdown(), 0},
      {"slot 7", GC_registerModule(id, 7, 0, 31, nullptr, nullptr, &data), TEJ_SSL_KIT_MODULE_RANGE},
      {"slot -1", GC_registerModule(id, -1, 0, 31, nullptr, nullptr, &data), TEJ_SSL_KIT_MODULE_RANGE},
      {"stale id", GC_registerModule(stale, 5, 0, 31, nullptr, nullptr, &data), TEJ_SSL_KIT_UNKNOWN_INSTANCE},
      {"mask 6", GC_registerModule(id, 5, 0, 6, nullptr, nullptr, &data), TEJ_SSL_KIT_BAD_ARGUMENT},
      {"null data", GC_registerModule(id, 5, 0, 7, nullptr, nullptr, nullptr), TEJ_SSL_KIT_BAD_ARGUMENT},
      {"record before registering", GC_recordResource(id, 5, &id, sizeof id, &id), TEJ_SSL_KIT_NOT_REGISTERED},
      {"remove before registering", GC_removeResource(id, 5, &id, sizeof id), TEJ_SSL_KIT_NOT_REGISTERED},
      {"slot 5", GC_registerModule(id, 5, 24, 0, nullptr, nullptr, &data), 0},
      {"slot 5 again", GC_registerModule(id, 5, 24, 7, nullptr, nullptr, &data), TEJ_SSL_KIT_REGISTERED},
  };
  for (const auto& row : rows) EXPECT_EQ(row.rc, row.expect) << row.what;
  ASSERT_NE(data, nullptr);
  // The refused second registration of slot 5 came after the good one and was given the same
  // variable, so this also shows that it left the module's block alone.
  EXPECT_EQ(GC_getUserContext(id, 5), data);
  ASSERT_EQ(MOCANA_freeMocana(&id), 0);
}

TEST_F(TlsContext, ResourceRecordsAndTheirRelease) {
  int32_t id = 0;
  ASSERT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), 0);
  const int32_t stale = staleInstance();
  // Taken from the instance's own allocator, because the instance itself frees this block at the
  // end.
  void* block = GC_customMalloc(id, 40);
  ASSERT_NE(block, nullptr);
  constexpr int32_t kMgmt = TEJ_SSL_MODULE_CERT_MGMT;
  // Unlike a table of results, each row holds a call that runs only in the loop below. The rows
  // depend on each other: a removal succeeds or finds nothing according to what the rows above it
  // have recorded. The last row leaves the block recorded on purpose for the release check.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t expect;
  } rows[] = {
      {"record", [&] { return GC_recordResource(id, kMgmt, &block, sizeof block, block); }, 0},
      {"remove", [&] { return GC_removeResource(id, kMgmt, &block, sizeof block); }, 0},
      {"remove again", [&] { return GC_removeResource(id, kMgmt, &block, sizeof block); }, TEJ_SSL_KIT_NO_RECORD},
      {"other key length", [&] { return GC_removeResource(id, kMgmt, &block, sizeof block / 2); }, TEJ_SSL_KIT_NO_RECORD},
      {"null key", [&] { return GC_recordResource(id, kMgmt, nullptr, 8, block); }, TEJ_SSL_KIT_BAD_ARGUMENT},
      {"key length 0", [&] { return GC_recordResource(id, kMgmt, &block, 0, block); }, TEJ_SSL_KIT_BAD_ARGUMENT},
      {"null resource", [&] { return GC_recordResource(id, kMgmt, &block, sizeof block, nullptr); }, TEJ_SSL_KIT_BAD_ARGUMENT},
      {"remove null key", [&] { return GC_removeResource(id, kMgmt, nullptr, 8); }, TEJ_SSL_KIT_BAD_ARGUMENT},
      {"slot 7", [&] { return GC_recordResource(id, 7, &block, sizeof block, block); }, TEJ_SSL_KIT_MODULE_RANGE},
      {"remove slot 9", [&] { return GC_removeResource(id, 9, &block, sizeof block); }, TEJ_SSL_KIT_MODULE_RANGE},
      {"stale id", [&] { return GC_recordResource(stale, kMgmt, &block, sizeof block, block); }, TEJ_SSL_KIT_UNKNOWN_INSTANCE},
      {"remove stale id", [&] { return GC_removeResource(stale, kMgmt, &block, sizeof block); }, TEJ_SSL_KIT_UNKNOWN_INSTANCE},
      // The conditional forms act on the flag's low byte only.
      {"conditional record 0x100", [&] { return GC_conditionalRecordResource(id, kMgmt, &block, sizeof block, block, 0x100); }, 0},
      {"nothing recorded", [&] { return GC_removeResource(id, kMgmt, &block, sizeof block); }, TEJ_SSL_KIT_NO_RECORD},
      {"conditional remove 0", [&] { return GC_conditionalRemoveResource(id, kMgmt, &block, sizeof block, 0); }, 0},
      {"conditional record 1", [&] { return GC_conditionalRecordResource(id, kMgmt, &block, sizeof block, block, 1); }, 0},
      {"conditional remove 0x200", [&] { return GC_conditionalRemoveResource(id, kMgmt, &block, sizeof block, 0x200); }, 0},
      {"conditional remove 0x201", [&] { return GC_conditionalRemoveResource(id, kMgmt, &block, sizeof block, 0x201); }, 0},
      {"gone", [&] { return GC_conditionalRemoveResource(id, kMgmt, &block, sizeof block, 1); }, TEJ_SSL_KIT_NO_RECORD},
      {"kept for the end", [&] { return GC_recordResource(id, kMgmt, &block, sizeof block, block); }, 0},
  };
  // EXPECT keeps the loop going after a mismatch, but a wrong row can make later ones fail too;
  // the first failure is the one to look at.
  for (const auto& row : rows) EXPECT_EQ(row.call(), row.expect) << row.what;

  // What is still recorded at the end is released: the block above (freed through the
  // instance), a mutex, a socket, and a module's own resources, then its data block.
  TejSslMutex mutex = nullptr;
  ASSERT_EQ(TEJ_mutexCreate(id, &mutex), 0);
  int port = 0;
  const int socket = listenLoopback(&port);
  // Greater than 0, not just valid: the descriptor is recorded below as a pointer, and descriptor
  // 0 would become a null resource, which is refused.
  ASSERT_GT(socket, 0);
  ASSERT_EQ(GC_recordResource(id, TEJ_SSL_MODULE_SOCKET, &socket, sizeof socket,
                              reinterpret_cast<void*>(static_cast<intptr_t>(socket))),
            0);
  // The release callback is a plain function pointer and cannot capture a local, so the list is
  // static. It is emptied before use because a repeated run in the same process would find the old
  // entries.
  static std::vector<uintptr_t> released;
  released.clear();
  void* data = nullptr;
  ASSERT_EQ(GC_registerModule(id, 5, 8, 3, nullptr,
                              [](int32_t, void* r) { released.push_back(reinterpret_cast<uintptr_t>(r)); }, &data),
            0);
  // Starts at 1 since 0 would be a null resource. The number serves as both key and resource, so
  // each released value can be traced to its record.
  for (uintptr_t r = 1; r <= 9; ++r) {
    ASSERT_EQ(GC_recordResource(id, 5, &r, sizeof r, reinterpret_cast<void*>(r)), 0);
  }
  ASSERT_EQ(MOCANA_freeMocana(&id), 0);
  // Nine resources and the data block, which goes through the same callback.
  ASSERT_EQ(released.size(), 10u);
  // The order among the nine is left open, so they are sorted. The tenth entry stays out of the
  // sort to keep its position meaningful.
  std::sort(released.begin(), released.begin() + 9);
  for (uintptr_t r = 1; r <= 9; ++r) EXPECT_EQ(released[r - 1], r);
  EXPECT_EQ(released.back(), reinterpret_cast<uintptr_t>(data));  // the data block comes last
  EXPECT_LT(tejNetSocketClose(socket), 0);                      // closed with the instance
}

TEST_F(TlsContext, RandomContextAndMutexes) {
  int32_t id = 0;
  ASSERT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &id), 0);
  const int32_t stale = staleInstance();
  // The random-number context is set at creation, once.
  void* random = GC_getRandomContext(id);
  EXPECT_NE(random, nullptr);
  EXPECT_EQ(GC_getRandomContext(stale), nullptr);
  int other = 0;
  EXPECT_EQ(GC_setRandomContext(id, &other), TEJ_SSL_KIT_BAD_ARGUMENT);
  EXPECT_EQ(GC_setRandomContext(id, nullptr), TEJ_SSL_KIT_NULL_POINTER);
  EXPECT_EQ(GC_setRandomContext(stale, &other), TEJ_SSL_KIT_UNKNOWN_INSTANCE);
  // None of the three refused calls replaced the context set at creation.
  EXPECT_EQ(GC_getRandomContext(id), random);

  TejSslMutex m = nullptr;
  ASSERT_EQ(TEJ_mutexCreate(id, &m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(TEJ_mutexWait(m), 0);
  EXPECT_EQ(TEJ_mutexRelease(m), 0);
  // Freeing sets m to null, so the handle is copied to look up its record afterwards.
  TejSslMutex kept = m;
  EXPECT_EQ(TEJ_mutexFree(id, &m), 0);
  EXPECT_EQ(m, nullptr);
  // Freeing the mutex also took its record away; a record left behind would have the end of the
  // instance release the same mutex again.
  EXPECT_EQ(GC_removeResource(id, TEJ_SSL_MODULE_MUTEX, &kept, sizeof kept), TEJ_SSL_KIT_NO_RECORD);
  TejSslMutex none = nullptr;
  // Each mutex function has one code of its own for whatever goes wrong: a null output and a stale
  // instance cannot be told apart by the result.
  EXPECT_EQ(TEJ_mutexCreate(id, nullptr), TEJ_SSL_KIT_MUTEX_CREATE);
  EXPECT_EQ(TEJ_mutexCreate(stale, &none), TEJ_SSL_KIT_MUTEX_CREATE);
  EXPECT_EQ(TEJ_mutexWait(nullptr), TEJ_SSL_KIT_MUTEX_WAIT);
  EXPECT_EQ(TEJ_mutexRelease(nullptr), TEJ_SSL_KIT_MUTEX_RELEASE);
  EXPECT_EQ(TEJ_mutexFree(id, &none), TEJ_SSL_KIT_MUTEX_FREE);
  EXPECT_EQ(TEJ_mutexFree(id, nullptr), TEJ_SSL_KIT_MUTEX_FREE);
  // A mutex the platform cannot make.
  host::fault::arm("pthread_mutex_init", host::fault::kAnyCmd, 1, ENOMEM);
  EXPECT_EQ(TEJ_mutexCreate(id, &none), TEJ_SSL_KIT_MUTEX_CREATE);
  // Proves that the injected failure was really reached and that the error above did not come from
  // something else.
  EXPECT_EQ(host::fault::fired(), 1u);
  // Must come before the next TEJ_mutexCreate, which has to succeed.
  host::fault::clear();
  EXPECT_EQ(none, nullptr);
  // A mutex of one instance is not freed through another.
  ASSERT_EQ(TEJ_mutexCreate(id, &m), 0);
  int32_t second = 0;
  ASSERT_EQ(MOCANA_initMocana(testAlloc, testFree, nullptr, &second), 0);
  EXPECT_EQ(TEJ_mutexFree(second, &m), TEJ_SSL_KIT_MUTEX_FREE);
  // A refused free leaves the handle as it was, so the owning instance can still release it.
  EXPECT_NE(m, nullptr);
  ASSERT_EQ(MOCANA_freeMocana(&second), 0);
  ASSERT_EQ(MOCANA_freeMocana(&id), 0);  // releases m
}

TEST_F(TlsContext, PortSocketReadsAndCalendarTime) {
  int port = 0;
  const int listener = listenLoopback(&port);
  const int client = connectLoopback(port);
  const int server = tejNetAccept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  uint8_t buf[8];
  // A value no call here would report, so that a count left unwritten shows up.
  uint32_t count = 99;
  EXPECT_EQ(TEJ_TCP_readSocketAvailable(0, client, nullptr, 8, &count), TEJ_SSL_KIT_NULL_POINTER);
  EXPECT_EQ(TEJ_TCP_readSocketAvailable(0, -1, buf, 8, &count), TEJ_SSL_KIT_BAD_SOCKET);
  // A zero-length buffer is reported with the same code as a bad socket, not as a null pointer.
  EXPECT_EQ(TEJ_TCP_readSocketAvailable(0, client, buf, 0, &count), TEJ_SSL_KIT_BAD_SOCKET);
  ASSERT_EQ(TEJ_TCP_writeSocket(0, server, reinterpret_cast<const uint8_t*>("abc"), 3, &count), 0);
  EXPECT_EQ(count, 3u);
  // Asks for 8 bytes and returns with the 3 that have arrived, without waiting for the buffer to
  // fill.
  ASSERT_EQ(TEJ_TCP_readSocketAvailable(0, client, buf, 8, &count), 0);
  EXPECT_EQ(count, 3u);
  // Needed from here on: with nothing left to read, a blocking socket would hang the test instead
  // of reporting that it would block.
  setNonBlocking(client);
  EXPECT_EQ(TEJ_TCP_readSocketAvailable(0, client, buf, 8, &count), TEJ_SSL_KIT_WOULD_BLOCK);
  tejNetSocketClose(server);
  count = 99;
  int32_t rc = TEJ_SSL_KIT_WOULD_BLOCK;
  // The peer's close may take a moment to arrive, and until then the read still says it would
  // block. The loop repeats only for that code; if the wait runs out, rc keeps it and the check
  // below fails.
  oxa::test::eventually([&] {
    rc = TEJ_TCP_readSocketAvailable(0, client, buf, 8, &count);
    return rc != TEJ_SSL_KIT_WOULD_BLOCK;
  });
  EXPECT_EQ(rc, TEJ_SSL_KIT_PEER_CLOSED);
  // The 99 set before the wait is overwritten: a closed peer reports zero bytes as well as its
  // code.
  EXPECT_EQ(count, 0u);
  tejNetSocketClose(client);
  tejNetSocketClose(listener);

  // 2026-03-04 05:06:07 UTC: the calendar time is UTC, year counted from 1970.
  const int64_t before = host::clock::realtimeUs();
  // The clock counts microseconds, and the LL suffix keeps the product from overflowing a 32-bit
  // int. The seconds are 20516 whole days since 1970 and 18367 s more, which is 5 h 6 min 7 s.
  host::clock::setRealtimeUs(1772600767LL * 1000000);
  TejSslCalendarTime t{};
  ASSERT_EQ(TEJ_timeGMT(&t), 0);
  EXPECT_EQ(TEJ_timeSeconds(), 1772600767);
  // Put back as soon as both readings are taken, because the rest of the process uses the same
  // clock.
  host::clock::setRealtimeUs(before);
  // 2026 - 1970 = 56. The month counts from 1, unlike the one in the C library's struct tm.
  EXPECT_EQ(t.year, 56);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 4);
  EXPECT_EQ(t.hour, 5);
  EXPECT_EQ(t.minute, 6);
  EXPECT_EQ(t.second, 7);
  EXPECT_EQ(TEJ_timeGMT(nullptr), TEJ_SSL_KIT_NULL_POINTER);
}

TEST_F(TlsContext, PemToDer) {
  X509* root = listRoot(0);
  const std::vector<uint8_t> expected = der(root);
  const std::string lf = oxa::certgen::certPem(root);
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The same certificate in three forms: LF line ends, CRLF line ends, and the 1410 bytes cut out
  // of the CA list file at offset 18. All must decode to the same DER.
  for (const std::string& text : {lf, crlf, caListText().substr(18, 1410)}) {
    uint32_t need = 0;
    ASSERT_EQ(tejSslConvertPemToDer(text.c_str(), text.size(), nullptr, 0, &need), 0);
    // The size query gives an upper bound, not the exact length, so a caller has to use the length
    // reported by the real conversion.
    EXPECT_GT(need, expected.size());
    // Exactly the DER's size is room enough.
    std::vector<uint8_t> out(expected.size());
    uint32_t got = 0;
    ASSERT_EQ(tejSslConvertPemToDer(text.c_str(), text.size(), out.data(), static_cast<uint32_t>(out.size()), &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + got), expected);
    EXPECT_EQ(tejSslConvertPemToDer(text.c_str(), text.size(), out.data(), 100, &got), TEJ_SSL_ERROR_NO_SPACE);
  }
  uint32_t n = 0;
  for (const char* bad : {"no dashes at all", "-----BEGIN X-----", "-----BEGIN X-----\nQUJD\n",
                          "-----BEGIN X-----\nQU!D\n-----END X-----\n"}) {
    SCOPED_TRACE(bad);
    uint8_t out[64];
    const int32_t q = tejSslConvertPemToDer(bad, std::strlen(bad), nullptr, 0, &n);
    const int32_t c = tejSslConvertPemToDer(bad, std::strlen(bad), out, sizeof out, &n);
    // Either call may be the one that refuses: a size query need not look at every character of
    // the body. A caller therefore has to check both results.
    EXPECT_TRUE(q == TEJ_SSL_ERROR_INVALID_ARGUMENT || c == TEJ_SSL_ERROR_INVALID_ARGUMENT);
  }
}

TEST_F(TlsContext, CertificateInspection) {
  const int32_t ctx = tejSslInit(kPool);
  ASSERT_GT(ctx, 0);
  // A leaf with an attribute of an unknown type, and the first root.
  oxa::certgen::CertSpec spec = leafSpec("inspect.example.test");
  spec.serial = 0x1234;
  X509* leaf = oxa::certgen::makeCert(spec, rsaKey(), listRoot(0), listRootKey(0));
  // Edits the certificate's own subject in place. The first -1 lets OpenSSL measure the text, the
  // second appends the entry, so it becomes index 1 after the common name.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf), "1.2.3.4", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("odd"), -1, -1, 0);
  // The subject is part of what is signed, so the certificate must be signed again after the edit
  // and before it is encoded.
  X509_sign(leaf, listRootKey(0), EVP_sha256());
  std::vector<uint8_t> leafDer = der(leaf);
  std::vector<uint8_t> rootDer = der(listRoot(0));
  // The records only point into the two vectors, which must stay unchanged until the last query.
  TejSslData leafRec{leafDer.data(), static_cast<uint32_t>(leafDer.size())};
  TejSslData rootRec{rootDer.data(), static_cast<uint32_t>(rootDer.size())};

  uint32_t size = 0;
  ASSERT_EQ(tejSslGetSerialNumber(ctx, &leafRec, nullptr, &size), 0);
  EXPECT_EQ(size, 2u);
  uint8_t serial[8] = {};
  // The size is read as the buffer's room and written as the length used, so it is set again after
  // the query has put 2 there.
  size = sizeof serial;
  ASSERT_EQ(tejSslGetSerialNumber(ctx, &leafRec, serial, &size), 0);
  // The serial number comes most significant byte first: 0x1234 gives 0x12, then 0x34.
  EXPECT_EQ(serial[0], 0x12);
  EXPECT_EQ(serial[1], 0x34);
  EXPECT_EQ(tejSslGetSerialNumber(ctx, nullptr, serial, &size), TEJ_SSL_ERROR_INVALID_ARGUMENT);

  // The caller owns the returned name and has to give it back with tejSslFreeSslCertName on the
  // same context.
  TejSslCertName* subject = tejSslGetSubjectName(ctx, &leafRec);
  ASSERT_NE(subject, nullptr);
  ASSERT_EQ(tejSslGetNameEntryCount(ctx, subject), 2);
  char type[32];
  uint8_t value[64];
  uint32_t valueLength = 0;
  ASSERT_EQ(tejSslGetNameEntryInfo(ctx, subject, 0, type, sizeof type, value, sizeof value, &valueLength), 0);
  EXPECT_STREQ(type, "commonName");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), valueLength), "inspect.example.test");
  ASSERT_EQ(tejSslGetNameEntryInfo(ctx, subject, 1, type, sizeof type, value, sizeof value, &valueLength), 0);
  EXPECT_STREQ(type, "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), valueLength), "odd");
  // Cut to the buffers: the type NUL-terminated, the value's full length reported.
  ASSERT_EQ(tejSslGetNameEntryInfo(ctx, subject, 0, type, 7, value, 4, &valueLength), 0);
  EXPECT_STREQ(type, "common");
  // Only 4 of the 20 bytes fit, yet the call succeeds. A caller must compare the length with its
  // buffer before reading the value.
  EXPECT_EQ(valueLength, 20u);
  EXPECT_EQ(tejSslGetNameEntryInfo(ctx, subject, 2, type, sizeof type, value, sizeof value, &valueLength),
            TEJ_SSL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejSslFreeSslCertName(ctx, subject), 0);
  EXPECT_EQ(tejSslFreeSslCertName(ctx, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);

  TejSslCertName* issuer = tejSslGetIssuerName(ctx, &leafRec);
  ASSERT_NE(issuer, nullptr);
  const int32_t count = tejSslGetNameEntryCount(ctx, issuer);
  ASSERT_GE(count, 2);  // the root's padding and its common name
  // The common name is the root's last entry, so it is addressed from the end and the number of
  // padding entries does not matter.
  ASSERT_EQ(tejSslGetNameEntryInfo(ctx, issuer, count - 1, type, sizeof type, value, sizeof value, &valueLength), 0);
  EXPECT_STREQ(type, "commonName");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), valueLength), "OXA Test Root 1-01");
  tejSslFreeSslCertName(ctx, issuer);

  TejRtcTick tick = 0;
  ASSERT_EQ(tejSslGetNotBefore(ctx, &rootRec, &tick), 0);
  EXPECT_EQ(tick, TEJ_RTC_TICK_2000);
  EXPECT_EQ(tejSslGetNotAfter(ctx, &rootRec, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  // Month 13 in the root's notBefore (UTCTime "000101000000Z").
  std::vector<uint8_t> bad = rootDer;
  const char when[] = "000101000000Z";
  // Searches for 13 characters, without the terminating NUL. The validity stores notBefore ahead
  // of notAfter, so the first match is the right field.
  auto at = std::search(bad.begin(), bad.end(), when, when + 13);
  ASSERT_NE(at, bad.end());
  // UTCTime starts with two digits each for year and month, so positions 2 and 3 turn month 01
  // into 13. The length stays the same and the DER structure remains intact; only the date is out
  // of range.
  at[2] = '1';
  at[3] = '3';
  TejSslData badRec{bad.data(), static_cast<uint32_t>(bad.size())};
  EXPECT_EQ(tejSslGetNotBefore(ctx, &badRec, &tick), TEJ_SSL_ERROR_DATE_RANGE);
  X509_free(leaf);
  EXPECT_EQ(tejSslTerm(ctx), 0);
}

TEST_F(TlsContext, LoadCertStopsAtTheFirstBadText) {
  const int32_t ctx = tejSslInit(kPool);
  ASSERT_GT(ctx, 0);
  std::string good = oxa::certgen::certPem(listRoot(0));
  std::string bad = "not a certificate";
  std::string good2 = oxa::certgen::certPem(listRoot(1));
  std::string client = oxa::certgen::certPem(listRoot(2));
  std::string key = oxa::certgen::keyPem(rsaKey());
  // The records point into the five strings above, which therefore have to live as long as the
  // call needs them.
  TejSslData r0 = record(good), r1 = record(bad), r2 = record(good2), rc = record(client), rk = record(key);
  TejSslData* list[] = {&r0, &r1, &r2};
  EXPECT_EQ(tejSslLoadCert(ctx, 3, list, &rc, &rk), TEJ_SSL_ERROR_BAD_CERT);
  TejSslCaList cas{};
  ASSERT_EQ(tejSslGetCaList(ctx, &cas), 0);
  // The failed load is not undone: the root before the bad text stays, the one after it was never
  // reached. A caller that gets TEJ_SSL_ERROR_BAD_CERT still has to unload.
  ASSERT_EQ(cas.caNum, 1 + TEJ_SSL_CA_CERT_COUNT);  // the first root, then the whole file
  const std::vector<uint8_t> first = der(listRoot(0));
  // The root went in as PEM, but the list returns it as DER.
  EXPECT_EQ(std::vector<uint8_t>(cas.caCerts[0]->ptr, cas.caCerts[0]->ptr + cas.caCerts[0]->size), first);
  EXPECT_EQ(tejSslFreeCaList(ctx, &cas), 0);
  // Freeing clears the list, so a second free is refused and does not release the memory twice.
  EXPECT_EQ(tejSslFreeCaList(ctx, &cas), TEJ_SSL_ERROR_INVALID_ARGUMENT);

  TejSslCaCerts pems{};
  EXPECT_EQ(tejSslGetCaCerts(ctx, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(tejSslGetCaCerts(ctx, &pems), 0);
  // Lists the file's certificates only, though a loaded root is still in the context, and gives
  // them as PEM where tejSslGetCaList gives DER.
  EXPECT_EQ(pems.caNum, TEJ_SSL_CA_CERT_COUNT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pems.caCerts[0].ptr), 27), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(tejSslFreeCaCerts(ctx, &pems), 0);
  EXPECT_EQ(tejSslUnloadCert(ctx), 0);
  EXPECT_EQ(tejSslTerm(ctx), 0);
}

// Every trusted candidate of a root takes its size and 15,000 bytes more from the context
// pool: the list of a context with one root more holds that much more while it is out, and
// gives it all back.
TEST_F(TlsContext, TrustedCandidatesTakeTheirRoomFromThePool) {
  const int32_t ctx = tejSslInit(kPool);
  ASSERT_GT(ctx, 0);
  // Returns the bytes of the pool that one list holds while it is out: the use with the list less
  // the use before it. It also checks that freeing the list brings the use back to exactly where
  // it was.
  auto listCost = [ctx](int32_t expected) {
    TejSslMemoryPoolStats before{}, during{}, after{};
    EXPECT_EQ(tejSslGetMemoryPoolStats(ctx, &before), 0);
    TejSslCaList cas{};
    EXPECT_EQ(tejSslGetCaList(ctx, &cas), 0);
    EXPECT_EQ(cas.caNum, expected);
    EXPECT_EQ(tejSslGetMemoryPoolStats(ctx, &during), 0);
    EXPECT_EQ(tejSslFreeCaList(ctx, &cas), 0);
    EXPECT_EQ(tejSslGetMemoryPoolStats(ctx, &after), 0);
    EXPECT_EQ(after.currentInuseSize, before.currentInuseSize);
    return during.currentInuseSize - before.currentInuseSize;
  };
  const uint32_t fileOnly = listCost(TEJ_SSL_CA_CERT_COUNT);
  std::string root = oxa::certgen::certPem(listRoot(0));
  TejSslData r0 = record(root);
  TejSslData* roots[] = {&r0};
  // The loaded root takes pool memory itself, but it is there both before and during the next
  // list, so it drops out of that list's cost.
  ASSERT_EQ(tejSslLoadCert(ctx, 1, roots, nullptr, nullptr), 0);
  const uint32_t withRoot = listCost(1 + TEJ_SSL_CA_CERT_COUNT);
  const auto length = static_cast<uint32_t>(der(listRoot(0)).size());
  // Subtracting the two costs removes the share of the file's certificates and leaves that of one
  // root. For a DER of 1000 bytes the difference must lie from 16000 to 16255.
  EXPECT_GE(withRoot - fileOnly, length + 15000);
  EXPECT_LT(withRoot - fileOnly, length + 15000 + 256);  // the record and the pointer, no more
  EXPECT_EQ(tejSslUnloadCert(ctx), 0);
  EXPECT_EQ(tejSslTerm(ctx), 0);
}

TEST_F(TlsContext, CaListLoaderSizesAndLoadsEveryIssuerAndBit) {
  const std::string file = caListText();
  const TejSslCaPlace* places = tejSslCaPlaces();
  uint32_t used = 0;
  // Issuer 0 with bits -1 selects the whole file. With no list and no buffer the call only counts
  // and reports the bytes needed.
  EXPECT_EQ(tejSslLoadRootCACert(0, -1, nullptr, nullptr, 0, &used), TEJ_SSL_CA_CERT_COUNT);
  const uint32_t all = used;
  // 64-bit words give the buffer the alignment for the records built in it. The extra word covers
  // a remainder: 17 bytes need 17 / 8 + 1 = 3 words.
  std::vector<uint64_t> buffer(all / 8 + 1);
  TejSslCaCertRecord* list = nullptr;
  ASSERT_EQ(tejSslLoadRootCACert(0, -1, &list, buffer.data(), all, &used), TEJ_SSL_CA_CERT_COUNT);
  EXPECT_EQ(used, all);
  int n = 0;
  for (TejSslCaCertRecord* r = list; r != nullptr; r = r->next) ++n;
  EXPECT_EQ(n, TEJ_SSL_CA_CERT_COUNT);
  // One byte less than the reported size must fail, so the size query is exact and not an
  // estimate.
  EXPECT_EQ(tejSslLoadRootCACert(0, -1, &list, buffer.data(), all - 1, &used), TEJ_SSL_KIT_NO_MEMORY);

  for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) {
    const TejSslCaPlace& p = places[i];
    SCOPED_TRACE(testing::Message() << "issuer " << p.issuer << " bit " << p.bit);
    ASSERT_EQ(tejSslLoadRootCACert(p.issuer, static_cast<int32_t>(p.bit), nullptr, nullptr, 0, &used), 1);
    // Each load builds its records in the same buffer from the start, so a list is valid only
    // until the next call; the checks on it come before that.
    ASSERT_EQ(tejSslLoadRootCACert(p.issuer, static_cast<int32_t>(p.bit), &list, buffer.data(), used, &used), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, p.length);
    // The text is read as a C string, so the loader must put a NUL after it; the size compared
    // above does not count that NUL.
    EXPECT_EQ(std::string(list->text), file.substr(p.offset, p.length));
  }
  // Default bits: issuer 1 has five (0x10 first), issuer 2 none.
  EXPECT_EQ(tejSslLoadRootCACert(2, -1, &list, buffer.data(), all, &used), 0);
  ASSERT_EQ(tejSslLoadRootCACert(1, -1, &list, buffer.data(), all, &used), 5);
  EXPECT_EQ(std::string(list->text), file.substr(5738, 1410));
  EXPECT_EQ(tejSslLoadRootCACert(14, 0x02, nullptr, nullptr, 0, &used), TEJ_SSL_ERROR_NOT_FOUND);
  EXPECT_EQ(tejSslLoadRootCACert(15, 0x01, nullptr, nullptr, 0, &used), TEJ_SSL_ERROR_NOT_FOUND);
}

TEST_F(TlsContext, CaListDigestMismatchIsRefused) {
  const std::string path = host::map(TEJ_SSL_CA_LIST_PATH);
  const std::string original = caListText();
  const TejSslCaPlace& p = tejSslCaPlaces()[10];
  std::string changed = original;
  // Swaps one character for another valid base64 letter, so the file keeps its length and every
  // offset stays right. Position 100 lies past the 27-character BEGIN line, within the encoded
  // body.
  changed[p.offset + 100] = changed[p.offset + 100] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(oxa::certgen::writeFile(path, changed, 0644));
  // 1024 words are the 8192 bytes passed as the buffer size below.
  std::vector<uint64_t> buffer(1024);
  TejSslCaCertRecord* list = nullptr;
  uint32_t used = 0;
  EXPECT_EQ(tejSslLoadRootCACert(p.issuer, static_cast<int32_t>(p.bit), &list, buffer.data(), 8192, &used),
            TEJ_SSL_ERROR_INVALID_ARGUMENT);
  const TejSslCaPlace& q = tejSslCaPlaces()[11];
  // The next certificate in the same changed file still loads: the digest covers each certificate
  // by itself, not the whole file.
  EXPECT_EQ(tejSslLoadRootCACert(q.issuer, static_cast<int32_t>(q.bit), &list, buffer.data(), 8192, &used), 1);
  // Other tests compare against this file, so the original text has to go back. The checks before
  // this are EXPECT, so a mismatch there does not skip it.
  ASSERT_TRUE(oxa::certgen::writeFile(path, original, 0444));
}

// A CA list file that cannot be opened, sought or read gives the platform's result of the
// failed call, through the loader and through the context's list queries alike; "not
// found" stays for certificates that do not exist.
TEST_F(TlsContext, CaListFileFailuresGiveThePlatformResult) {
  const std::string path = host::map(TEJ_SSL_CA_LIST_PATH);
  struct Case {
    const char* what;
    const char* op;  // the file operation failed by injection; null: the file is moved away
    int err;
    int32_t expect;
  } cases[] = {
      {"file missing", nullptr, 0, TEJ_KERNEL_ERROR_ENOENT},
      {"open refused", "open", EACCES, TEJ_KERNEL_ERROR_EACCES},
      {"seek fails", "lseek", EIO, TEJ_KERNEL_ERROR_EIO},
      {"read fails", "read", EIO, TEJ_KERNEL_ERROR_EIO},
      {"read fails on the second certificate", "read", ENOMEM, TEJ_KERNEL_ERROR_ENOMEM},
  };
  host::fault::clear();
  // Made before any fault is armed, so the failures hit only the queries and not the creation of
  // the context.
  const int32_t ctx = tejSslInit(kPool);
  ASSERT_GT(ctx, 0);
  std::vector<uint64_t> buffer(64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loader once directly (issuer 1's default bits: five certificates), then the
    // context's two list queries.
    const bool second = std::strstr(c.what, "second") != nullptr;
    for (int query = 0; query < 3; ++query) {
      if (c.op == nullptr) {
        ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
      } else {
        // Armed anew for each query, since the fault is cleared after every one.
        host::fault::arm(c.op, host::fault::kAnyCmd, second ? 2 : 1, c.err);
      }
      int32_t rc = 0;
      if (query == 0) {
        TejSslCaCertRecord* list = nullptr;
        uint32_t used = 0;
        rc = tejSslLoadRootCACert(1, -1, &list, buffer.data(), buffer.size() * 8, &used);
      } else if (query == 1) {
        TejSslCaCerts pems{};
        rc = tejSslGetCaCerts(ctx, &pems);
      } else {
        TejSslCaList list{};
        rc = tejSslGetCaList(ctx, &list);
      }
      EXPECT_EQ(rc, c.expect) << query << std::hex << " 0x" << rc;
      // Undone before the next query, which moves the file away or arms the fault again and needs
      // a clean start for it.
      if (c.op == nullptr) {
        ASSERT_EQ(std::rename((path + ".away").c_str(), path.c_str()), 0);
      } else {
        // Exactly one hit shows that the query reached the failing call and stopped there.
        EXPECT_EQ(host::fault::fired(), 1u);
        host::fault::clear();
      }
    }
  }
  // The file back in place: every query works again.
  TejSslCaCerts pems{};
  // The same context is used on purpose: the failed queries before this must not have left it
  // unusable.
  ASSERT_EQ(tejSslGetCaCerts(ctx, &pems), 0);
  EXPECT_EQ(pems.caNum, TEJ_SSL_CA_CERT_COUNT);
  EXPECT_EQ(tejSslFreeCaCerts(ctx, &pems), 0);
  EXPECT_EQ(tejSslTerm(ctx), 0);
}

TEST_F(TlsContext, ConnectionIdsOptionsAndDeletion) {
  const int32_t ctx = tejSslInit(kPool);
  ASSERT_GT(ctx, 0);
  EXPECT_EQ(tejSslCreateSslConnection(ctx, 3, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  const int32_t conn = tejSslCreateSslConnection(ctx, 3, "host.test");
  // A connection id holds a fixed top bit pattern, the context id from bit 16 and a running number
  // in the low 16 bits. The first connection of context 5 is 0x40050001.
  EXPECT_EQ(conn, static_cast<int32_t>(0x40000000u | (static_cast<uint32_t>(ctx) << 16) | 1u));
  EXPECT_EQ(tejSslEnableOption(conn, 0x40), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejSslEnableOptionInternal(conn, 0x100), 0);
  EXPECT_EQ(tejSslEnableOptionInternal(conn, 0x200), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejSslGetSslError(conn, nullptr, nullptr), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  // Both start at 1 so that the zeros expected below can only come from the call.
  int32_t error = 1;
  uint32_t bits = 1;
  ASSERT_EQ(tejSslGetSslError(conn, &error, &bits), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(tejSslSetSslVersion(conn, 5), 0);
  EXPECT_EQ(tejSslClose(conn), 0);
  // Closing again is no error, because closing keeps the connection; only deletion makes its id
  // invalid.
  EXPECT_EQ(tejSslClose(conn), 0);
  tejSslDeleteSslConnection(conn);
  EXPECT_EQ(tejSslClose(conn), TEJ_SSL_ERROR_INVALID_ID);
  // A context that is not in use.
  EXPECT_EQ(tejSslClose(static_cast<int32_t>(0x40000000u | (100u << 16) | 1u)), TEJ_SSL_ERROR_NOT_INITIALIZED);
  // The number wraps from 0xffff back to 1.
  int32_t id = 0;
  // n counts the connections made on this context, and the one above was the first. Numbers 2 to
  // 0xffff follow n, and the 65536th gets 1, as 0 is skipped. Each is deleted at once, so the pool
  // does not fill up and number 1 is free again.
  for (uint32_t n = 2; n <= 0x10000; ++n) {
    id = tejSslCreateSslConnection(ctx, 3, "host.test");
    ASSERT_GT(id, 0);
    tejSslDeleteSslConnection(id);
  }
  EXPECT_EQ(id & 0xffff, 1);
  TejSslMemoryPoolStats stats{};
  ASSERT_EQ(tejSslGetMemoryPoolStats(ctx, &stats), 0);
  // Read before the context ends, since the pool can no longer be queried afterwards.
  const uint32_t idle = stats.currentInuseSize;
  // Terminating with a live connection frees it too.
  ASSERT_GT(tejSslCreateSslConnection(ctx, 3, "host.test"), 0);
  EXPECT_EQ(tejSslTerm(ctx), 0);
  EXPECT_GT(idle, 0u);
}

}  // namespace
