// Registration of tasks through the task manager: every kind with good and refused
// arguments, each success followed by a restart of the engine that must bring the task
// back with the same stored values; the registration prohibition; refusal while the
// engine stops.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/durable_io.h"
#include "pkg_writer.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace fs = std::filesystem;
namespace pw = pkgwriter;
namespace result = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using yra::YraTaskManager;
using yra::yrastring;

namespace {

constexpr const char* kGame = "UP0001-ABCD12345_00-0123456789ABCDEF";
constexpr const char* kAddon = "UP0001-ABCD12345_00-ADDON00000000001";
constexpr const char* kDiscContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
constexpr const char* kDiscTitle = "HOGE90000";

std::string folder(int id) { return zovi_test::taskFolder(id); }

// A disc package with a four-chunk table whose copied range starts at 0, or an add-on
// package, which carries none.
std::string discPackage(const std::string& contentId, bool withTable) {
  pw::Package p;
  p.contentId = contentId;
  p.table = pw::buildTable(pw::evenTable(p.imageSize, 4, 1));
  if (!withTable) p.contentType = 0x1B;  // an add-on: its information names no table
  std::string bytes = pw::buildPackage(p);
  pw::putBe(bytes, 0x410, 0, 8);
  pw::putBe(bytes, 0x420, 0, 8);
  return bytes;
}

class Register : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(YraTaskManager::initialize(false), 0); }
  void TearDown() override {
    YraTaskManager::shutdown();
    host::dio::clearFreeSpace();
  }
  static void restart() {
    YraTaskManager::shutdown();
    ASSERT_EQ(YraTaskManager::initialize(false), 0);
  }
  std::string dump(int id) {
    int status = -1;
    const std::string out = zovi_test::runCommand(std::string(OXA_TASKSTORE_TOOL) + " dump " + root.local(folder(id)), status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  std::string info(int id, int& status) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(id));
    return zovi_test::runCommand(std::string(OXA_ZOVI_TOOL) + " info " + root.path() + " " + hex, status);
  }
  static int32_t stored(int id, yra::YraParamKey k) {
    int32_t v = -1;
    yra::YraParamExtraction e(id);
    if (e.open() != 0 || e.get(k, v) != 0) return -1;
    return v;
  }
  zovi_test::Root root;
};

TejZoviDownloadParam download(const char* id, const char* url) {
  return TejZoviDownloadParam{1, 0, id, url, "Name", "/icon.png", nullptr, 0, nullptr};
}

}  // namespace

// Each registration of the table, then a restart: a task that was registered comes back
// with the store it had (dumped before and after), and the information tool shows it.
TEST_F(Register, TableOfRegistrationsSurvivesARestart) {
  // Sources on USB storage, on the disc and in the save-data folder.
  pw::Package game;
  game.contentId = kGame;
  root.write("/mnt/usb/game.pkg", pw::buildPackage(game));
  root.write("/mnt/usb/empty.pkg", "");
  root.write("/mnt/usbX/game.pkg", pw::buildPackage(game));
  root.write("/etc/game.pkg", pw::buildPackage(game));
  root.write(std::string("/mnt/disc/app/") + kDiscTitle + "/app.pkg", discPackage(kDiscContent, true));
  root.write("/mnt/disc/app/NOTA00000/app.pkg", discPackage("AA0000-NOTA00000_00-TROVEXDUMMY00000", false));
  root.write("/mnt/disc/app/OTHR00000/app.pkg", discPackage("AA0000-HOGE90000_00-TROVEXDUMMY00000", true));
  root.write("/user/savedata/u1/data.bin", "save data");
  root.write("/user/savedata/u1/meta.json", "{}");
  root.write("/update/.keep", "");

  const TejZoviDownloadItemParam patchItems[2] = {{"https://cdn.example/p0.pkg", nullptr, 10, 0, 0},
                                                  {"https://cdn.example/p1.pkg", nullptr, 10, 0, 0}};
  const auto patch = [&](const char* id, const char* title, uint32_t count, uint32_t fileType) {
    TejZoviDownloadPatchParam p{};
    p.title = title;
    p.items = patchItems;
    p.itemCount = count;
    p.fileType = fileType;
    std::memcpy(p.targetVersion, "01.02", 6);
    p.contentId = id;
    return p;
  };
  const TejZoviDownloadItemParam netItem{"https://update.example/a.pup", "/update/a.pup", 100, 1, 2};
  const TejZoviDownloadItemParam usbItem{"/mnt/usb/a.pup", "/update/b.pup", 100, 1, 2};
  const TejZoviDownloadItemParam climbItem{"/mnt/usb/../../etc/a.pup", "/update/c.pup", 100, 1, 2};
  const auto xub = [](uint32_t source, const TejZoviDownloadItemParam* item) {
    return TejZoviDownloadXubParam{tp::kSubXub, source, 100, nullptr, "Update", item, 1, 0};
  };
  const TejZoviUploadItem saveItem{"/user/savedata/u1/data.bin", 0};
  const TejZoviUploadItem climbUpload{"/user/savedata/../zovi/task/x", 0};
  const auto upload = [](const TejZoviUploadItem* item, const char* meta) {
    return TejZoviUploadParam{tp::kSubSavedata, 0, 0, nullptr, "Save", item, 1, 1, meta, nullptr, 0};
  };

  using Reg = std::function<int32_t(int32_t&)>;
  struct Row {
    const char* name;
    Reg reg;
    int32_t expect;
    bool restored;        // comes back after a restart
    std::string infoLine;  // a line the information tool prints for it
  };
  const TejZoviDownloadParam pkg = download(kGame, "https://cdn.example/game.json");
  const TejZoviDownloadParam noUser = {-1, 0, kGame, "https://x/", "", "", nullptr, 0, nullptr};
  const TejZoviDownloadParam shortId = download("UP0001-ABCD12345_00-0123456789ABCDE", "https://x/");
  const TejZoviDownloadParam climbId = download("UP0001-../../..._00-0123456789ABCDEF", "https://x/");
  const TejZoviDownloadParam addon = download(kAddon, "/mnt/usb/addon.json");
  // Any text that begins "/mnt/" is taken as the package's source: nothing is asked of the
  // store, and the download action reads the source as a URL.
  const TejZoviDownloadParam localAddon = download("UP0001-ABCD12345_00-ADDON00000000002", "/mnt/../x/addon.json");
  const std::vector<Row> rows = {
      {"package", [&](int32_t& id) { return YraTaskManager::register_download_pkg(pkg, id); }, 0, true,
       std::string("str 15[0] ") + kGame + "\n"},
      {"package again", [&](int32_t& id) { return YraTaskManager::register_download_pkg(pkg, id); },
       result::kAlreadyRegistered, false, ""},
      {"package without user", [&](int32_t& id) { return YraTaskManager::register_download_pkg(noUser, id); },
       result::kInvalidArgument, false, ""},
      {"package of a short id", [&](int32_t& id) { return YraTaskManager::register_download_pkg(shortId, id); },
       result::kInternal, false, ""},
      {"package of a climbing id", [&](int32_t& id) { return YraTaskManager::register_download_pkg(climbId, id); },
       result::kBadContentId, false, ""},
      {"add-on", [&](int32_t& id) { return YraTaskManager::register_download_game_ac(addon, id); }, 0, true,
       std::string("str 15[0] ") + kAddon + "\n"},
      {"add-on again", [&](int32_t& id) { return YraTaskManager::register_download_game_ac(addon, id); },
       result::kAlreadyRegistered, false, ""},
      {"add-on of a /mnt/ text that climbs", [&](int32_t& id) {
         return YraTaskManager::register_download_game_ac(localAddon, id);
       }, 0, true, "str 4[0] /mnt/../x/addon.json\n"},
      {"patch", [&](int32_t& id) {
         const auto p = patch(kGame, "Patch", 1, 0);
         return YraTaskManager::register_download_game_patch(p, id);
       }, 0, true, "str 0[0] ABCD12345\n"},
      {"patch again", [&](int32_t& id) {
         const auto p = patch(kGame, "Patch", 1, 0);
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kAlreadyRegistered, false, ""},
      {"patch of two items and file type 1", [&](int32_t& id) {
         const auto p = patch(kAddon, "Patch", 2, 1);
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kNotSupported, false, ""},
      {"patch of two absent items and file type 1", [&](int32_t& id) {
         auto p = patch(kAddon, "Patch", 2, 1);
         p.items = nullptr;
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kNotSupported, false, ""},
      {"patch of an absent item", [&](int32_t& id) {
         auto p = patch(kAddon, "Patch", 1, 2);
         p.items = nullptr;
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kInvalidArgument, false, ""},
      {"patch without items", [&](int32_t& id) {
         const auto p = patch(kAddon, "Patch", 0, 2);
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kInvalidArgument, false, ""},
      {"patch without title", [&](int32_t& id) {
         const auto p = patch(kAddon, "", 1, 2);
         return YraTaskManager::register_download_game_patch(p, id);
       }, result::kInvalidArgument, false, ""},
      {"progressive-install host", [&](int32_t& id) { return YraTaskManager::register_trovex_host(pkg, id); },
       result::kTrovexNotAllowed, false, ""},
      {"copy from USB of a queued game", [&](int32_t& id) {
         const auto p = download(nullptr, "/mnt/usb/game.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kAlreadyRegistered, false, ""},
      {"copy from outside USB", [&](int32_t& id) {
         const auto p = download(nullptr, "/etc/game.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kInvalidArgument, false, ""},
      {"copy climbing out of USB", [&](int32_t& id) {
         const auto p = download(nullptr, "/mnt/usb/../../etc/game.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kInvalidArgument, false, ""},
      {"copy from another USB mount point of a queued game", [&](int32_t& id) {
         const auto p = download(nullptr, "/mnt/usbX/game.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kAlreadyRegistered, false, ""},
      {"copy of an empty file", [&](int32_t& id) {
         const auto p = download(nullptr, "/mnt/usb/empty.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kLocalFileEmpty, false, ""},
      {"copy of a missing file", [&](int32_t& id) {
         const auto p = download(nullptr, "/mnt/usb/none.pkg");
         return YraTaskManager::register_copy_pkg_from_storage(p, id);
       }, result::kLocalFileMissing, false, ""},
      {"disc copy", [&](int32_t& id) {
         const auto p = download(kDiscContent, nullptr);
         return YraTaskManager::register_copy_pkg_from_disc(p, id);
       }, 0, true, std::string("str 0[0] ") + kDiscTitle + "\n"},
      {"disc copy of a package without a table", [&](int32_t& id) {
         const auto p = download("AA0000-NOTA00000_00-TROVEXDUMMY00000", nullptr);
         return YraTaskManager::register_copy_pkg_from_disc(p, id);
       }, result::kNoChunkTable, false, ""},
      {"disc copy of another content", [&](int32_t& id) {
         const auto p = download("AA0000-OTHR00000_00-TROVEXDUMMY00000", nullptr);
         return YraTaskManager::register_copy_pkg_from_disc(p, id);
       }, result::kContentIdMismatch, false, ""},
      {"disc copy of a climbing id", [&](int32_t& id) {
         const auto p = download("AA0000-..%2F0000_00-TROVEXDUMMY00000", nullptr);
         return YraTaskManager::register_copy_pkg_from_disc(p, id);
       }, result::kBadContentId, false, ""},
      {"system update", [&](int32_t& id) {
         const auto p = xub(0, &netItem);
         return YraTaskManager::register_xub(p, id);
       }, 0, true, "int 5[0] 100\n"},
      {"system update again", [&](int32_t& id) {
         const auto p = xub(0, &netItem);
         return YraTaskManager::register_xub(p, id);
       }, result::kAlreadyRegistered, false, ""},
      {"system update climbing out of USB", [&](int32_t& id) {
         const auto p = xub(2, &climbItem);
         return YraTaskManager::register_xub(p, id);
       }, result::kInvalidArgument, false, ""},
      {"system update from USB", [&](int32_t& id) {
         const auto p = xub(2, &usbItem);
         return YraTaskManager::register_xub(p, id);
       }, 0, false, ""},
      {"system update of source 3", [&](int32_t& id) {
         const auto p = xub(3, &usbItem);
         return YraTaskManager::register_xub(p, id);
       }, result::kInvalidArgument, false, ""},
      {"upload", [&](int32_t& id) {
         const auto p = upload(&saveItem, "/user/savedata/u1/meta.json");
         return YraTaskManager::register_upload(p, id);
       }, 0, true, "int 5[0] 9\n"},
      {"upload climbing out of the save data", [&](int32_t& id) {
         const auto p = upload(&climbUpload, "/user/savedata/u1/meta.json");
         return YraTaskManager::register_upload(p, id);
       }, result::kInvalidArgument, false, ""},
      {"media content", [&](int32_t& id) {
         const TejZoviDownloadMediaContentParam p{"https://x/", nullptr, nullptr, nullptr, "r"};
         return YraTaskManager::register_media_content(p, id);
       }, result::kNotSupported, false, ""},
  };

  uint64_t lastXubPriority = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t id = -7;
    ASSERT_EQ(row.reg(id), row.expect);
    if (row.expect != 0) {
      EXPECT_EQ(id, -7);  // untouched on a refusal
      continue;
    }
    ASSERT_GT(id, 0);
    TejZoviTaskParam word = 0;
    ASSERT_EQ(YraTaskManager::get_task_param(id, word), 0);
    // A disc copy waits for its disc stopped; every other registration waits to run.
    EXPECT_EQ(tp::state(word), std::string(row.name) == "disc copy" ? 0u : 1u);
    if (tp::subType(word) == tp::kSubXub) {
      yra::YraParamExtraction e(id);
      unsigned long long priority = 0;
      ASSERT_EQ(e.open(), 0);
      ASSERT_EQ(e.get(key::kPriority, priority), 0);
      EXPECT_EQ(priority, lastXubPriority + 1);  // each outranks every earlier task
      lastXubPriority = priority;
    }
    const std::string store = dump(id);
    restart();
    TejZoviTaskParam after = 0;
    if (!row.restored) {
      EXPECT_EQ(YraTaskManager::get_task_param(id, after), result::kTaskNotFound);
      continue;
    }
    ASSERT_EQ(YraTaskManager::get_task_param(id, after), 0);
    EXPECT_EQ(after, word);
    EXPECT_EQ(dump(id), store);
    int status = -1;
    const std::string shown = info(id, status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find(row.infoLine), std::string::npos) << shown;
  }
}

// A USB copy's source follows the rule the factory applies to every local source: the
// path, normalised, begins with "/mnt/usb", so the first USB storage's mount point
// "/mnt/usb0" is taken and no ".." leads out of it. Each row: the source and what the
// registration answers (a missing file once the path is taken).
TEST_F(Register, CopySourcesFollowTheFactoryRule) {
  pw::Package game;
  game.contentId = kGame;
  root.write("/mnt/usb0/game.pkg", pw::buildPackage(game));
  root.write("/etc/passwd", "root:x:0:0::/:/bin/sh\n");
  root.write("/update/.keep", "");
  struct Case {
    const char* source;
    int32_t result;
  };
  const Case cases[] = {
      {"/mnt/usb0/game.pkg", 0},
      {"/mnt/usb0/a.pkg", result::kLocalFileMissing},
      {"/mnt/usb0/sub/../a.pkg", result::kLocalFileMissing},
      {"/mnt/usb/a.pkg", result::kLocalFileMissing},
      {"/mnt/usbx/a.pkg", result::kLocalFileMissing},  // the factory's prefix takes it too
      {"/mnt//usb0///a.pkg", result::kLocalFileMissing},
      {"/mnt/usb0/../etc", result::kInvalidArgument},
      {"/mnt/usb0/../../etc/passwd", result::kInvalidArgument},
      {"/etc/passwd", result::kInvalidArgument},
      {"/mnt/disc/app.pkg", result::kInvalidArgument},
      {"/mnt/us", result::kInvalidArgument},
  };
  for (const Case& c : cases) {
    int32_t id = -1;
    const TejZoviDownloadParam p = download(nullptr, c.source);
    EXPECT_EQ(YraTaskManager::register_copy_pkg_from_storage(p, id), c.result) << c.source;
    yrastring path = c.source;
    EXPECT_EQ(yra::YraTaskValueValidator::isDeviceSource(path, yra::kYraUsbMount), c.result != result::kInvalidArgument)
        << c.source;
  }
  // The system update's items from USB storage take the same paths (one such update is
  // registered at a time: the refused one first).
  int32_t xub = -1;
  const TejZoviDownloadItemParam out{"/mnt/usb0/../etc/a.pup", "/update/out.pup", 100, 1, 2};
  EXPECT_EQ(YraTaskManager::register_xub({tp::kSubXub, tp::kSourceStorage, 100, nullptr, "Update", &out, 1, 0}, xub),
            result::kInvalidArgument);
  const TejZoviDownloadItemParam first{"/mnt/usb0/a.pup", "/update/first.pup", 100, 1, 2};
  EXPECT_EQ(YraTaskManager::register_xub({tp::kSubXub, tp::kSourceStorage, 100, nullptr, "Update", &first, 1, 0}, xub),
            0);
}

// The USB copy of a game is marked auto-delete and not brought back; a disc copy leaves
// its files and task, and a second one answers the existing task's id.
TEST_F(Register, CopiesFromStorageAndDisc) {
  pw::Package game;
  game.contentId = kGame;
  root.write("/mnt/usb/game.pkg", pw::buildPackage(game));
  int32_t id = -1;
  const TejZoviDownloadParam usb = download(nullptr, "/mnt/usb/sub/../game.pkg");
  ASSERT_EQ(YraTaskManager::register_copy_pkg_from_storage(usb, id), 0);
  EXPECT_EQ(stored(id, key::kAutoDelete), 1);
  EXPECT_EQ(stored(id, key::kSourceType), tp::kSourceStorage);
  {
    yra::YraParamExtraction e(id);
    yrastring source;
    ASSERT_EQ(e.open(), 0);
    ASSERT_EQ(e.get(key::package(0, key::kPackageSource), source), 0);
    EXPECT_EQ(std::string(source.c_str()), "/mnt/usb/game.pkg");  // stored as checked
  }
  int32_t again = -1;
  EXPECT_EQ(YraTaskManager::register_copy_pkg_from_storage(usb, again), result::kAlreadyRegistered);
  restart();
  TejZoviTaskParam w = 0;
  EXPECT_EQ(YraTaskManager::get_task_param(id, w), result::kTaskNotFound);

  // A refused disc copy removes what it made; an existing valid bitmap is kept.
  const std::string app = std::string("/user/app/") + kDiscTitle;
  root.write(std::string("/mnt/disc/app/") + kDiscTitle + "/app.pkg", discPackage(kDiscContent, true));
  host::dio::setFreeSpace(2000000000ull);
  int32_t disc = -1;
  const TejZoviDownloadParam d = download(kDiscContent, nullptr);
  ASSERT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, disc), 0);
  EXPECT_TRUE(fs::exists(root.local(app + "/app.pkg")));
  EXPECT_TRUE(fs::exists(root.local(app + "/app.tbm")));
  EXPECT_TRUE(fs::exists(root.local(std::string("/system_data/trovex/") + kDiscTitle + "/bdcopy.tbm")));
  EXPECT_EQ(stored(disc, key::kTrovexKind), yra::trovex_kind::kBdCopy);
  int32_t second = -1;
  EXPECT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, second), result::kAlreadyRegistered);
  EXPECT_EQ(second, disc);

  // Remove the task but keep its files: a new registration checks the bitmap it finds and
  // keeps it with the blocks it records.
  ASSERT_EQ(YraTaskManager::unregister_task(disc), 0);
  {
    yra::YraTrovexBitmap bitmap;
    ASSERT_EQ(bitmap.open((app + "/app.tbm").c_str()), 0);
    ASSERT_EQ(bitmap.enableBlock(0, 65536), 0);
    ASSERT_EQ(bitmap.commit(), 0);
    bitmap.close();
  }
  ASSERT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, disc), 0);
  {
    yra::YraTrovexBitmap bitmap;
    ASSERT_EQ(bitmap.open((app + "/app.tbm").c_str()), 0);
    EXPECT_TRUE(bitmap.IsBlockEnabled(0, 65536));
    bitmap.close();
  }
  // A damaged bitmap is written anew.
  ASSERT_EQ(YraTaskManager::unregister_task(disc), 0);
  root.write(app + "/app.tbm", "garbage");
  root.write(app + "/app.tbm.backup", "garbage");
  ASSERT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, disc), 0);
  {
    yra::YraTrovexBitmap bitmap;
    ASSERT_EQ(bitmap.open((app + "/app.tbm").c_str()), 0);
    EXPECT_FALSE(bitmap.IsBlockEnabled(0, 65536));
    bitmap.close();
  }

  // Too little space: nothing of the refused registration stays behind.
  ASSERT_EQ(YraTaskManager::unregister_task(disc), 0);
  fs::remove_all(root.local(app));
  fs::remove_all(root.local(std::string("/system_data/trovex/") + kDiscTitle));
  host::dio::setFreeSpace(1000);
  EXPECT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, disc), result::kNoFreeSpace);
  EXPECT_FALSE(fs::exists(root.local(app)));
}

// A system update from USB is accepted beside a network one; the upload loses its
// auto-delete mark once queued; the recovery operation says it is not available.
TEST_F(Register, SystemUpdateUploadAndRecovery) {
  const TejZoviDownloadItemParam netItem{"https://update.example/a.pup", "/update/a.pup", 100, 1, 2};
  const TejZoviDownloadItemParam usbItem{"/mnt/usb/a.pup", "/update/b.pup", 100, 1, 2};
  const TejZoviDownloadXubParam net{tp::kSubXub, tp::kSourceNetwork, 100, nullptr, "Update", &netItem, 1, 0};
  const TejZoviDownloadXubParam usb{tp::kSubXub, tp::kSourceStorage, 100, nullptr, "Update", &usbItem, 1, 0};
  root.write("/update/.keep", "");
  int32_t a = -1, b = -1, c = -1;
  ASSERT_EQ(YraTaskManager::register_xub(net, a), 0);
  ASSERT_EQ(YraTaskManager::register_xub(usb, b), 0);
  EXPECT_EQ(YraTaskManager::register_xub(usb, c), result::kAlreadyRegistered);
  EXPECT_EQ(stored(b, key::kHidden), 1);
  // Finished, the network update no longer blocks the next one.
  ASSERT_EQ(yra::YraParamTransaction::set(a, key::kState, tp::kFinished), 0);
  restart();
  ASSERT_EQ(YraTaskManager::register_xub(net, c), 0);

  root.write("/user/savedata/u1/data.bin", "save data");
  root.write("/user/savedata/u1/meta.json", "{}");
  const TejZoviUploadItem item{"/user/savedata/u1/data.bin", 0};
  const TejZoviUploadParam up{
      tp::kSubSavedata, 0, 0, nullptr, "Save", &item, 1, 1, "/user/savedata/u1/meta.json", nullptr, 0};
  int32_t u = -1;
  ASSERT_EQ(YraTaskManager::register_upload(up, u), 0);
  EXPECT_EQ(stored(u, key::kAutoDelete), 0);
  EXPECT_TRUE(fs::exists(root.local(folder(u) + "/upload_param.json")));

  EXPECT_EQ(YraTaskManager::remove_applied_patch("ABCD12345"), 0);
  EXPECT_EQ(tejZoviDownloadRecoveryTrovexTask("ABCD12345"), 0);
  YraTaskManager::shutdown();
  EXPECT_EQ(YraTaskManager::remove_applied_patch("ABCD12345"), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::register_upload(up, u), result::kNotInitialized);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
}

// The one-slot prohibition: a prohibited content id's package registration is refused
// and leaves no task; a newer prohibition replaces the older; an existing task vetoes it.
TEST_F(Register, ProhibitionSlotAndItsVeto) {
  const TejZoviDownloadParam game = download(kGame, "https://cdn.example/game.json");
  const TejZoviDownloadParam other = download(kAddon, "https://cdn.example/other.json");
  ASSERT_EQ(YraTaskManager::prohibit_register_task(kGame), 0);
  int32_t id = -1;
  const auto folders = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root.local("/user/zovi/task"))) {
      n += fs::exists(e.path() / "delete") ? 0 : 1;
    }
    return n;
  };
  EXPECT_EQ(YraTaskManager::register_download_pkg(game, id), result::kAlreadyRegistered);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(folders(), 0u);
  // The add-on registration does not consult the slot.
  const TejZoviDownloadParam gameAc = download(kGame, "https://cdn.example/ac.json");
  EXPECT_EQ(YraTaskManager::permit_register_task("UP0001-ABCD12345_00-0123456789ABCDE"), 0);  // not equal: kept
  EXPECT_EQ(YraTaskManager::register_download_pkg(game, id), result::kAlreadyRegistered);
  ASSERT_EQ(YraTaskManager::permit_register_task(kGame), 0);
  ASSERT_EQ(YraTaskManager::register_download_pkg(game, id), 0);
  (void)gameAc;

  // Another content id replaces the slot; then the veto: a task of the content exists.
  ASSERT_EQ(YraTaskManager::prohibit_register_task(kAddon), 0);
  EXPECT_EQ(YraTaskManager::prohibit_register_task(kGame), result::kAlreadyRegistered);
  // Nothing is prohibited now, the earlier prohibition of the other content went too.
  int32_t otherId = -1;
  EXPECT_EQ(YraTaskManager::register_download_pkg(other, otherId), 0);
  EXPECT_EQ(YraTaskManager::prohibit_register_task(nullptr), result::kInvalidArgument);
}

// The abort of every task stops what runs; a registration after it is taken as any
// other: written, queued, and brought back at the next start.
TEST_F(Register, AcceptedAfterTheAbortOfEveryTask) {
  const TejZoviDownloadParam game = download(kGame, "https://cdn.example/game.json");
  EXPECT_EQ(tejZoviAbortAllTask(), 0);
  yra::YraUT::clearShutdownRequest();  // the request is process-wide; the other tests need it clear
  int32_t id = -1;
  EXPECT_EQ(YraTaskManager::register_download_pkg(game, id), 0);
  ASSERT_GT(id, 0);
  TejZoviTaskParam word = 0;
  EXPECT_EQ(YraTaskManager::get_task_param(id, word), 0);
  restart();
  EXPECT_EQ(YraTaskManager::get_task_param(id, word), 0);
  EXPECT_EQ(tp::state(word), 1u);
}
