// The JSON command interface over arbitrary request texts for every command id, on a
// started task manager. Every command must end with a result code, never a crash or a
// hang; a reply, when one is written, must be JSON whose "code" is a number, and a
// request that is not JSON must leave the reply string untouched.
//
// Input: byte 0 picks the command id (the 64 ids of the command table and two that are
// not in it); the rest is the request text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_json.h"
#include "json/json.h"
#include "net/net.h"
#include "scratch_folder.h"
#include "tls/ssl.h"
#include "yra/yra_history.h"
#include "yra/yra_http.h"
#include "yra/yra_qz.h"
#include "yra/yra_task_manager.h"

namespace {

const uint32_t kIds[] = {
    0x40000100, 0x40000115, 0x40000114, 0x40000101, 0x40000102, 0x40000103, 0x40000104, 0x40000105, 0x40000106,
    0x40000107, 0x40000108, 0x40000109, 0x4000010A, 0x4000010B, 0x4000010C, 0x4000010D, 0x4000010E, 0x4000010F,
    0x40000110, 0x40000111, 0x40000112, 0x40000113, 0x40000116, 0x40000117, 0x40000200, 0x40000201, 0x40000202,
    0x40000203, 0x40000204, 0x40000205, 0x40000206, 0x40000207, 0x40000208, 0x40000209, 0x4000020A, 0x4000020B,
    0x4000020C, 0x4000020D, 0x300,      0x301,      0x302,      0x303,      0x304,      0x305,      0x306,
    0x307,      0x308,      0x30A,      0x30B,      0x80000309, 0x8000030C, 0x8000030D, 0x8000030E, 0x8000030F,
    0x80000310, 0x80000311, 0x80000312, 0x80000313, 0x314,      0x40000500, 0x40000501, 0x40000502, 0x40000503,
    0x40000600, 0x309,      0x12345678};
constexpr size_t kIdCount = sizeof(kIds) / sizeof(kIds[0]);

bool startEngine() {
  static bool started = [] {
    if (!fuzzjson::start()) return false;
    fuzzscratch::folder("zovi-json");
    // Registrations without a content URL ask the store: here a loopback port that
    // refuses at once, so no input reaches the network.
    tejNetInit();
    tejSslGlobalInit();
    if (yra::YraHttp::init(-1, -1) < 0) return false;
    yra::YraQzWebApi::setHostFormat("127.0.0.1:9");
    if (yra::YraTaskManager::initialize(false) != 0) return false;
    return yra::YraHistoryManager::init() == 0;
  }();
  return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536 || !startEngine()) return 0;
  const uint32_t id = kIds[data[0] % kIdCount];
  const tej::Json::String request(reinterpret_cast<const char*>(data + 1), size - 1);
  tej::Json::String reply("-");
  const int32_t r = yra::YraTaskManager::register_json(id, request, reply);
  if (reply.size() == 1) {
    // No reply text: only a request that is not JSON (or no memory) ends so.
    if (r >= 0) std::abort();
    return 0;
  }
  tej::Json::Value parsed;
  if (tej::Json::Parser::parse(parsed, reply.data() + 1, static_cast<uint32_t>(reply.size() - 1)) != 0) std::abort();
  // The parser reads a code of 0 as an unsigned integer, a failure as a signed one.
  const tej::Json::ValueType kind = parsed["code"].getType();
  if (kind != tej::Json::kValueTypeInteger && kind != tej::Json::kValueTypeUInteger) std::abort();
  return 0;
}
