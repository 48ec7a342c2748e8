// The JSON command interface on a started engine: a scripted session of every command id
// with a good and a malformed request whose replies are compared member by member with
// golden ones (tests/data/json_session.txt, also replayed through oxa-zovi json by the
// tool's own test); the dispatch rules (empty, non-JSON, data-less and unknown requests,
// the mapping of progressive-install results); how numbers widen in replies; the
// notification-event command; progressive-install commands on a real task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "pkg_writer.h"
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_history.h"
#include "yra/yra_task_json.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace pw = pkgwriter;
namespace result = yra::result;
namespace tp = yra::task_param;
using tej::Json::String;
using tej::Json::Value;
using yra::YraTaskManager;

namespace {

constexpr const char* kDiscContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";

struct Reply {
  int32_t code;
  std::string text;
};

Reply call(uint32_t id, const std::string& request) {
  String reply;
  const int32_t r = tejZoviSyncCall(id, String(request.data(), request.size()), reply);
  return {r, std::string(reply.data(), reply.size())};
}

// Empty when both texts parse to the same tree (same kinds, same values, same members);
// else where they first differ.
std::string diff(const Value& want, const Value& got, const std::string& at) {
  // "*" stands for a time: any number.
  if (want.getType() == tej::Json::kValueTypeString && want.getString() == String("*")) {
    const bool number = got.getType() == tej::Json::kValueTypeInteger || got.getType() == tej::Json::kValueTypeUInteger;
    return number ? "" : at + ": not a number";
  }
  if (want.getType() != got.getType()) {
    return at + ": kind " + std::to_string(got.getType()) + ", want " + std::to_string(want.getType());
  }
  switch (want.getType()) {
    case tej::Json::kValueTypeObject: {
      const tej::Json::Object& w = want.getObject();
      const tej::Json::Object& g = got.getObject();
      for (const auto& [name, value] : g) {
        if (w.find(name) == w.end()) return at + "." + std::string(name.data(), name.size()) + ": not wanted";
      }
      for (const auto& [name, value] : w) {
        const std::string path = at + "." + std::string(name.data(), name.size());
        const auto found = g.find(name);
        if (found == g.end()) return path + ": missing";
        const std::string d = diff(value, found->second, path);
        if (!d.empty()) return d;
      }
      return "";
    }
    case tej::Json::kValueTypeArray: {
      if (want.count() != got.count()) return at + ": " + std::to_string(got.count()) + " elements";
      for (unsigned i = 0; i < want.count(); ++i) {
        const std::string d = diff(want[i], got[i], at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    default: {
      String w, g;
      want.toString(w);
      got.toString(g);
      if (w != g) return at + ": " + std::string(g.data(), g.size()) + ", want " + std::string(w.data(), w.size());
      return "";
    }
  }
}

// Compares a reply with its golden text member by member; "{}" stands for no reply.
std::string compare(const std::string& want, const std::string& got) {
  if (want == "{}") return got.empty() ? "" : "a reply where none is wanted";
  Value w, g;
  if (tej::Json::Parser::parse(w, want.data(), static_cast<uint32_t>(want.size())) != 0) return "golden not JSON";
  if (tej::Json::Parser::parse(g, got.data(), static_cast<uint32_t>(got.size())) != 0) return "reply not JSON";
  return diff(w, g, "$");
}

class JsonCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::startNet();
    ASSERT_TRUE(zovi_test::startJson());
    // What the session's registrations read: an upload's file and metadata, the
    // update folder.
    root.write("/user/savedata/u1/data.bin", "save data");
    root.write("/user/savedata/u1/meta.json", "{}");
    root.write("/update/.keep", "");
    const TejZoviInitParam param{0, 0};
    ASSERT_EQ(tejZoviInit(&param), 0);
  }
  void TearDown() override { zovi_test::endEngineStart(); }
  zovi_test::Root root;
};

}  // namespace

// The scripted session: "> <id> <request>" lines, each followed by "< 0x<result> <reply>"
// (a named result as "0x<result> (<name>)").
// Every command id occurs with a good and a malformed request.
TEST_F(JsonCommands, GoldenSessionOfEveryCommand) {
  std::ifstream in(std::string(OXA_SOURCE_DIR) + "/common_lib/zovi/core/yracron/tests/data/json_session.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  std::vector<uint32_t> ids;
  Reply got{};
  std::string request;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      const size_t blank = line.find(' ', 2);
      const uint32_t id = static_cast<uint32_t>(std::strtoul(line.substr(2, blank - 2).c_str(), nullptr, 16));
      request = blank == std::string::npos ? "" : line.substr(blank + 1);
      ids.push_back(id);
      got = call(id, request);
    } else if (line.rfind("< ", 0) == 0) {
      ++n;
      const uint32_t want = static_cast<uint32_t>(std::strtoul(line.substr(2, 10).c_str(), nullptr, 16));
      EXPECT_EQ(static_cast<uint32_t>(got.code), want) << request;
      const size_t reply = line.compare(13, 1, "(") == 0 ? line.find(") ", 13) + 2 : 13;
      EXPECT_EQ(compare(line.substr(reply), got.text), "") << request << "\n  reply " << got.text;
    }
  }
  EXPECT_GT(n, 128);
  // Every id of the command table, each at least twice.
  const uint32_t table[] = {
      0x40000100, 0x40000115, 0x40000114, 0x40000101, 0x40000102, 0x40000103, 0x40000104, 0x40000105,
      0x40000106, 0x40000107, 0x40000108, 0x40000109, 0x4000010A, 0x4000010B, 0x4000010C, 0x4000010D,
      0x4000010E, 0x4000010F, 0x40000110, 0x40000111, 0x40000112, 0x40000113, 0x40000116, 0x40000117,
      0x40000200, 0x40000201, 0x40000202, 0x40000203, 0x40000204, 0x40000205, 0x40000206, 0x40000207,
      0x40000208, 0x40000209, 0x4000020A, 0x4000020B, 0x4000020C, 0x4000020D, 0x300,      0x301,
      0x302,      0x303,      0x304,      0x305,      0x306,      0x307,      0x308,      0x30A,
      0x30B,      0x80000309, 0x8000030C, 0x8000030D, 0x8000030E, 0x8000030F, 0x80000310, 0x80000311,
      0x80000312, 0x80000313, 0x314,      0x40000500, 0x40000501, 0x40000502, 0x40000503, 0x40000600};
  for (uint32_t id : table) {
    int seen = 0;
    for (uint32_t s : ids) seen += s == id ? 1 : 0;
    EXPECT_GE(seen, 2) << std::hex << id;
  }
}

// The request forms every command shares, and the exact text of a reply.
TEST_F(JsonCommands, DispatchRules) {
  // A reserved command: the exact compact text, members in name order.
  Reply r = call(0x40000101, R"({"data":{}})");
  EXPECT_EQ(r.code, result::kNotSupported);
  EXPECT_EQ(r.text, R"({"code":-2137456634,"reason":"reason","stat":"stat"})");

  struct Row {
    const char* name;
    uint32_t id;
    std::string request;
    int32_t code;
    std::string reply;  // "" for none
  } rows[] = {
      {"empty request", 0x40000112, "", result::kInvalidArgument,
       R"({"code":-2137456636,"reason":"reason","stat":"stat"})"},
      {"not JSON", 0x40000112, "{\"data\":", tej::Json::kErrorSyntax, ""},
      {"no data", 0x40000112, R"({"other":{}})", result::kNoJsonData,
       R"({"code":-2137456635,"reason":"reason","stat":"stat"})"},
      {"null data", 0x40000112, R"({"data":null})", result::kNoJsonData,
       R"({"code":-2137456635,"reason":"reason","stat":"stat"})"},
      {"data of another kind", 0x40000112, R"({"data":[1,2]})", 0,
       R"({"code":0,"data":{"is_full":0},"reason":"reason","stat":"stat"})"},
      {"top level not an object", 0x40000112, "[1]", result::kNoJsonData,
       R"({"code":-2137456635,"reason":"reason","stat":"stat"})"},
      {"unknown id, not mapped", 0x309, R"({"data":{}})", result::kUnknownCommand,
       R"({"code":-2137456631,"reason":"reason","stat":"stat"})"},
      // A progressive-install command: "code" before the mapping, the result after it.
      {"no data on a mapped id", 0x302, R"({"other":1})", result::kTrovexFailed,
       R"({"code":-2137456635,"reason":"reason","stat":"stat"})"},
      {"open on this processor", 0x300, R"({"data":{}})", result::kTrovexNotSupported,
       R"({"code":-2137456634,"reason":"reason","stat":"stat"})"},
      // 0x314 is not mapped: the task lookup's own code comes back.
      {"progress of no task", 0x314, R"({"data":{"task_id":77}})", result::kTrovexNoTask,
       R"({"code":-2135818231,"reason":"reason","stat":"stat"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    String reply("kept");
    const int32_t code = tejZoviSyncCall(row.id, String(row.request.data(), row.request.size()), reply);
    EXPECT_EQ(code, row.code);
    // The reply is appended to what the string held.
    EXPECT_EQ(std::string(reply.data(), reply.size()), "kept" + row.reply);
  }

  // Without a task manager: no reply at all.
  YraTaskManager::shutdown();
  r = call(0x40000112, R"({"data":{}})");
  EXPECT_EQ(r.code, result::kNotInitialized);
  EXPECT_EQ(r.text, "");
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
}

// Each member of the progress object widens its field as the reply format says: the
// remaining times from their 32 bits (no estimate, -1, reads 4294967295), the error
// result with its sign, the lengths and counts unsigned.
TEST_F(JsonCommands, ProgressObjectWidensEachField) {
  TejZoviTaskProgress p{};
  p.status = 2 | 4 << 2 | 6 << 5;
  p.error = static_cast<int32_t>(0x80990019u);
  p.itemLength = ~0ull;
  p.itemTransferred = 5;
  p.totalLength = 10;
  p.totalTransferred = 7;
  p.itemNumber = 0xFFFFFFFFu;
  p.itemCount = 3;
  p.itemRestSec = -1;
  p.totalRestSec = -2;
  Value data(tej::Json::kValueTypeObject);
  yra::YraTaskJsonFacade::createResponse_getProgress(*data.referObject(), p);
  String text;
  ASSERT_EQ(data.serialize(text), 0);
  EXPECT_EQ(std::string(text.data(), text.size()),
            R"({"error_result":-2137456615,"length":18446744073709551615,"length_total":10,)"
            R"("num_index":4294967295,"num_total":3,"rest_sec":4294967295,"rest_sec_total":4294967294,"runstate":4,)"
            R"("state":2,"subtype":6,"transferred":5,"transferred_total":7})");
}

// The notification-event command hands out each queued event once, with what its task
// tells about itself, and reports the events it took as a success even when their task
// has gone meanwhile.
TEST_F(JsonCommands, NotificationEventsAreReportedOnce) {
  const std::string game = R"({"data":{"user_id":7,"id":"UP0001-ABCD12345_00-0123456789ABCDEF",)"
                           R"("content_url":"https://cdn.example/game.json","content_name":"Game \"1\"\n\u0001",)"
                           R"("icon_path":"/icon.png"}})";
  Reply r = call(0x40000100, game);
  ASSERT_EQ(r.code, 0) << r.text;
  Value reply;
  ASSERT_EQ(tej::Json::Parser::parse(reply, r.text.data(), static_cast<uint32_t>(r.text.size())), 0);
  const int32_t taskId = static_cast<int32_t>(reply["data"]["task_id"].getUInteger());
  ASSERT_GT(taskId, 0) << r.text;
  yra::YraHistoryManager* history = yra::YraHistoryManager::getInstance();
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(history->addHistoryEvent({1000, yra::kNotifyAddedToDownload, 1, taskId, 7, 2, 0}), 0);
  ASSERT_EQ(history->addHistoryEvent({1001, yra::kNotifyAddedToUpload, 2, 0x7777, -1, 1, 0}), 0);

  r = call(0x40000600, R"({"data":{"limit":0}})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(compare(R"({"code":0,"data":{"items":[]},"reason":"reason","stat":"stat"})", r.text), "") << r.text;

  // The task's title reaches the event escaped, and the reply stays JSON.
  r = call(0x40000600, R"({"data":{"limit":1}})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(compare(R"({"code":0,"data":{"items":[{"do_popup":false,"error_result":0,"event_type":11,)"
                    R"("icon_path":"\/icon.png","item_type":"DOWNLOAD","read_flag":true,)"
                    R"("setting_target":"DOWNLOAD","sub_type":12,"task_id":)" + std::to_string(taskId) +
                        R"(,"title":"Game \"1\"\n\u0001","title_id":"ABCD12345","user_id":7,"utc_tick":1000}]},)"
                        R"("reason":"reason","stat":"stat"})",
                    r.text),
            "")
      << r.text;

  // The task is removed; the next event names a task that never was. Both are handed out
  // without what a task would add, and the command succeeds.
  ASSERT_EQ(history->addHistoryEvent({1002, yra::kNotifyErrorDownload, 1, taskId, 7, 3, 0}), 0);
  r = call(0x40000105, "{\"data\":{\"task_id\":" + std::to_string(taskId) + "}}");
  ASSERT_EQ(r.code, 0) << r.text;
  r = call(0x40000600, R"({"data":{"limit":-1}})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(compare(R"({"code":0,"data":{"items":[{"do_popup":true,"event_type":15,"item_type":"UPLOAD",)"
                    R"("read_flag":false,"setting_target":"UPLOAD","task_id":30583,"user_id":-1,"utc_tick":1001},)"
                    R"({"do_popup":true,"event_type":4,"item_type":"DOWNLOAD","read_flag":true,)"
                    R"("setting_target":"DOWNLOAD","task_id":)" + std::to_string(taskId) +
                        R"(,"user_id":7,"utc_tick":1002}]},"reason":"reason","stat":"stat"})",
                    r.text),
            "")
      << r.text;

  // Reported once only.
  r = call(0x40000600, R"({"data":{"limit":-1}})");
  EXPECT_EQ(compare(R"({"code":0,"data":{"items":[]},"reason":"reason","stat":"stat"})", r.text), "") << r.text;
}

// Progressive-install commands on a task made by a disc-copy registration: the chunk
// lists reach the task, malformed lists end with their own codes.
TEST_F(JsonCommands, ProgressiveInstallCommandsOnATask) {
  pw::Package p;
  p.contentId = kDiscContent;
  p.table = pw::buildTable(pw::evenTable(p.imageSize, 4, 1));
  std::string bytes = pw::buildPackage(p);
  pw::putBe(bytes, 0x410, 0, 8);
  pw::putBe(bytes, 0x420, 0, 8);
  root.write("/mnt/disc/app/HOGE90000/app.pkg", bytes);
  const TejZoviDownloadParam d{1, 0, kDiscContent, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  int32_t id = -1;
  ASSERT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, id), 0);
  const std::string task = "\"task_id\":" + std::to_string(id);

  struct Row {
    uint32_t command;
    std::string data;
    int32_t code;
    std::string reply;  // golden, compared member by member
  } rows[] = {
      // A null chunk id: the per-command code; "code" shows the same (already mapped).
      {0x302, "{" + task + ",\"chunk_ids\":[{\"chunk_id\":0},null]}", result::kTrovexInvalidArgument,
       R"({"code":-2135818236,"reason":"reason","stat":"stat"})"},
      {0x305, "{" + task + ",\"chunk_ids\":[null]}", result::kTrovexInternal,
       R"({"code":-2135818238,"reason":"reason","stat":"stat"})"},
      {0x306, "{" + task + ",\"chunk_ids\":[null]}", result::kTrovexInternal,
       R"({"code":-2135818238,"reason":"reason","stat":"stat"})"},
      {0x314, "{" + task + ",\"chunk_ids\":[null]}", result::kTrovexInternal,
       R"({"code":-2135818238,"reason":"reason","stat":"stat"})"},
      {0x303, "{" + task + ",\"todos\":[null]}", result::kTrovexInvalidArgument,
       R"({"code":-2135818236,"reason":"reason","stat":"stat"})"},
      // Title-id commands find the task.
      {0x8000030F, R"({"title_id":"HOGE90000"})", 0, R"({"code":0,"reason":"reason","stat":"stat"})"},
      {0x80000311, R"({"title_id":"HOGE90000"})", 0,
       R"({"code":0,"data":{"is_paused":true},"reason":"reason","stat":"stat"})"},
      {0x80000310, R"({"title_id":"HOGE90000"})", 0, R"({"code":0,"reason":"reason","stat":"stat"})"},
      {0x80000311, R"({"title_id":"HOGE90000"})", 0,
       R"({"code":0,"data":{"is_paused":false},"reason":"reason","stat":"stat"})"},
      // A title of no task is the lookup's answer.
      {0x80000311, R"({"title_id":7})", result::kTrovexFailed, R"({"code":-2137456615,"reason":"reason","stat":"stat"})"},
      // By content id, task type 3.
      {0x40000503, std::string("{\"content_id\":\"") + kDiscContent + "\",\"task_type\":2}", result::kInvalidArgument,
       R"({"code":-2137456636,"reason":"reason","stat":"stat"})"},
  };
  for (const Row& row : rows) {
    const std::string request = "{\"data\":" + row.data + "}";
    SCOPED_TRACE(request);
    const Reply r = call(row.command, request);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(compare(row.reply, r.text), "") << r.text;
  }
  // The task's own progress by content id: a progress object.
  const Reply r = call(0x40000503, std::string(R"({"data":{"content_id":")") + kDiscContent + R"(","task_type":3}})");
  EXPECT_EQ(r.code, 0) << r.text;
  Value reply;
  ASSERT_EQ(tej::Json::Parser::parse(reply, r.text.data(), static_cast<uint32_t>(r.text.size())), 0);
  EXPECT_EQ(reply["data"].count(), 12u) << r.text;
}

// A removal command on a task running on a worker whose action forbids cancelling: the
// command waits for the task, but not under the engine lock, so the worker and other
// callers go on meanwhile.
TEST(JsonRemoval, RunningTaskIsWaitedForOutsideTheEngineLock) {
  zovi_test::Root root;
  ASSERT_TRUE(zovi_test::startJson());
  zovi_test::registerTask(0xd0, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  zovi_test::runUncancellable();
  yra::YraTask* t = nullptr;
  ASSERT_TRUE(YraTaskManager::getInstance()->findTask(0xd0, t));
  std::atomic<bool> done{false};
  Reply removed{};
  std::thread remover([&] {
    removed = call(0x40000201, R"({"data":{"task_id":208}})");
    done = true;
  });
  TejZoviTaskParam w = 0;
  while (YraTaskManager::get_task_param(0xd0, w) == 0) yra::YraUT::sleep(1);
  // The engine lock is free while the removal waits.
  const Reply other = call(0x40000112, R"({"data":{}})");
  EXPECT_EQ(other.code, 0);
  EXPECT_FALSE(done.load());
  t->AllowCancel();
  remover.join();
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.text, R"({"code":0,"reason":"reason","stat":"stat"})");
  EXPECT_TRUE(std::filesystem::exists(root.local("/user/zovi/task/000000d0/delete")));
  YraTaskManager::shutdown();
  yra::setActMaker(nullptr);
}
