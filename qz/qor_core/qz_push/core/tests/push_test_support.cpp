/*
 * Sets up the push library once per test program and stands in for the account manager with a
 * table of plain functions. Those functions have no object to work on, so their counters, switches
 * and last token are static; tests set the switches and read the counts, possibly from other
 * threads, hence the atomics and the mutex round the string.
 */
#include "push_test_support.h"

#include <cstring>
#include <thread>

namespace pushtest {

using namespace tej::qz;
using namespace tej::qz::push;

std::atomic<int> FakeManager::fetches{0};
std::atomic<int> FakeManager::failCode{0};
std::atomic<bool> FakeManager::block{false};
std::atomic<int> FakeManager::liveRequests{0};
std::atomic<int> FakeManager::aborted{0};

namespace {

std::mutex g_mutex;
std::string g_lastToken;
std::atomic<int> g_nextRequest{1};
// Holds the latest aborted id; 0 means none, as request ids start at 1.
std::atomic<int> g_abortedId{0};

// The push client never asks for a user's online id.
int32_t fakeOnlineId(int32_t, TejQzOnlineId*) { return TEJ_QZ_ERROR_NOT_INITIALIZED; }
int32_t fakeCreate() {
  ++FakeManager::liveRequests;
  return g_nextRequest++;
}
int32_t fakeDelete(int32_t) {
  --FakeManager::liveRequests;
  return 0;
}
int32_t fakeAbort(int32_t id) {
  ++FakeManager::aborted;
  g_abortedId = id;
  return 0;
}
int32_t fakeGetToken(int32_t id, const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken*) {
  // Counted before the failure check, so a failed fetch uses up a number: if fetch 2 fails, the
  // next token ends in "-3".
  int n = ++FakeManager::fetches;
  if (FakeManager::failCode.load() != 0) return FakeManager::failCode.load();
  while (FakeManager::block.load()) {
    if (g_abortedId.load() == id) return TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED;
    std::this_thread::yield();
  }
  // A failure set while the fetch was held ends it.
  if (FakeManager::failCode.load() != 0) return FakeManager::failCode.load();
  std::string text = "tok-" + std::string(onlineId->data, strnlen(onlineId->data, 16)) + "-" + std::to_string(n);
  memset(token, 0, sizeof *token);
  memcpy(token->token, text.data(), text.size());
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lastToken = text;
  return 0;
}

}  // namespace

// The table is static so that the pointer handed to the library stays valid after this returns.
void FakeManager::install() {
  static const TejQzManagerIntCalls calls = {fakeOnlineId, fakeCreate, fakeDelete, fakeAbort, fakeGetToken};
  tejQzSetManagerIntCalls(&calls);
}

// liveRequests and the next id are left alone, so requests still open stay counted and ids are not
// reused.
void FakeManager::reset() {
  fetches = 0;
  failCode = 0;
  block = false;
  aborted = 0;
  g_abortedId = 0;
}

std::string FakeManager::lastToken() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lastToken;
}

void PushEnv::SetUp() {
  ASSERT_EQ(tejQzPushMemoryInit(TEJ_QZ_PUSH_HEAP_SIZE), 0);
  SetProtocolConfigForTest(SelectProtocolConfig(""));
  ASSERT_EQ(InitCallout(), 0);
  FakeManager::install();
}

// Undoes SetUp in reverse, with the heap released last.
void PushEnv::TearDown() {
  TermCallout();
  tejQzSetManagerIntCalls(nullptr);
  tejQzPushMemoryTerm();
}

// The static local makes registration happen once; GoogleTest then owns the environment and
// deletes it.
bool usePushEnv() {
  static ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new PushEnv);
  return env != nullptr;
}

QzOnlineId onlineId(const char* text) {
  QzOnlineId id;
  EXPECT_EQ(id.SetQzOnlineIdStr(text), 0);
  return id;
}

// Size and length both count the closing NUL: 20 characters of JSON give 21, and the last byte is
// cut off.
std::string wireText(const PushPacket& packet) {
  unsigned size = PushPacket::BuildBufSize(&packet);
  std::string buf(size, '\0');
  unsigned length = 0;
  EXPECT_EQ(PushPacket::Build(&packet, buf.data(), size, &length), 0);
  EXPECT_EQ(length, size);
  return buf.substr(0, length - 1);
}

// With result given, the caller judges the parse code and gets the packet even after a failure;
// without it, a failure is reported as a test failure.
IntrusivePtr<PushPacket> parsed(const std::string& text, int* result) {
  IntrusivePtr<PushPacket> p;
  EXPECT_EQ(PushPacket::Create(&p), 0);
  int ret = PushPacket::Parse(p.Get(), text.data(), static_cast<unsigned>(text.size()));
  if (result != nullptr) {
    *result = ret;
  } else {
    EXPECT_EQ(ret, 0) << text;
  }
  return p;
}

}  // namespace pushtest
