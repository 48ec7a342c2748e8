// The storage manager, the item model and the local storage on a temporary host root:
// services and listeners, names and extensions, browsing, contents, folders, saved item
// records, and the paths that must stay inside their storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/mounts.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "kiv/result.h"
#include "storage/abstract_storage.h"
#include "storage/local_storage.h"
#include "storage/metadata_rw.h"
#include "storage/result.h"

namespace {

using namespace AbstractStorage;
namespace rc = AbstractStorage::result;

// Counts what the component takes from the allocator registered at start.
class CountingAllocator : public MemAllocator {
 public:
  // The pointer registered beside the allocator has to come back with the call. A different one
  // aborts the whole run, since this code may run where no test is active to report a failure.
  void* allocate(size_t size, void* user) override {
    if (user != this) std::abort();
    ++live;
    return std::malloc(size);
  }
  // A null pointer is passed on to free but not counted, so live stays equal to allocations minus
  // real releases.
  void deallocate(void* p, void* user) override {
    if (user != this) std::abort();
    if (p != nullptr) --live;
    std::free(p);
  }
  // Blocks handed out and not yet returned. It is a plain long, so a test that allocates from
  // several threads at once would need an atomic here.
  long live = 0;
};

// Nothing here deletes it, so blocks can still be returned to it while static objects are
// destroyed at exit.
CountingAllocator* g_allocator = new CountingAllocator;

class ManagerEnvironment : public ::testing::Environment {
 public:
  // The two-argument GetInstance hands over the allocator, and the fixtures below use the form
  // without arguments. This therefore has to run before the first test, which a global environment
  // guarantees. If the assertion fails, the framework runs no tests.
  void SetUp() override {
    ASSERT_NE(StorageManager::GetInstance(*g_allocator, g_allocator), nullptr);
  }
};
// The initializer runs before main, which registers the environment in time. The test framework
// takes ownership of the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ManagerEnvironment);

// Copies by size rather than up to a terminator, so a zero byte inside a String would still show
// up in a comparison.
std::string s(const String& v) { return std::string(v.data(), v.size()); }

// Turns each callback into one line of text, so a test can compare both the events and their
// order. The bool argument appears as a trailing " r". Because the object implements both listener
// interfaces, callers cast it to one of them to pick the RegisterListener overload.
struct Events : StorageEventListener, ItemEventListener {
  std::vector<std::string> log;
  void OnStorageAttached(const String& n) override { log.push_back("attach " + s(n)); }
  void OnStorageDetached(const String& n) override { log.push_back("detach " + s(n)); }
  void OnCreate(const String& p, bool r) override { log.push_back("create " + s(p) + (r ? " r" : "")); }
  void OnWriteClose(const String& p) override { log.push_back("writeclose " + s(p)); }
  void OnRemove(const String& p, bool r) override { log.push_back("remove " + s(p) + (r ? " r" : "")); }
  void OnSetMetadata(const String& p) override { log.push_back("meta " + s(p)); }
  // Hands over the log and leaves it empty, so each comparison sees just what happened since the
  // previous take(). Calling it and ignoring the result discards events of the preparation steps.
  std::vector<std::string> take() {
    std::vector<std::string> r;
    r.swap(log);
    return r;
  }
};

using Log = std::vector<std::string>;

// ---- item model ----

TEST(ItemModel, NamesAndExtensions) {
  // A folder path gains a trailing slash if it has none, and the name keeps that slash:
  // "/user/photos" becomes "/user/photos/" with the name "photos/". The root of a storage, such as
  // "/user/" or "facebook:/", is named "/". An empty path stays empty and gets no slash.
  struct FolderCase {
    const char* path;
    const char* pathName;
    const char* name;
  } folders[] = {{"/user/photos", "/user/photos/", "photos/"},
                 {"/user/photos/", "/user/photos/", "photos/"},
                 {"/user/", "/user/", "/"},
                 {"facebook:/", "facebook:/", "/"},
                 {"/", "/", "/"},
                 {"", "", ""}};
  for (const FolderCase& c : folders) {
    LocalFolder f(c.path);
    EXPECT_EQ(s(f.GetPathName()), c.pathName) << c.path;
    EXPECT_EQ(s(f.GetName()), c.name) << c.path;
  }
  // The extension is whatever follows the last dot of the whole path, with its case kept. Slashes
  // are not considered, so "/user/dir.d/file" yields "d/file", while "a.tar.gz" yields "gz".
  struct ContentCase {
    const char* path;
    const char* name;
    const char* extension;
  } contents[] = {{"/user/a/clip.mp4", "clip.mp4", "mp4"},
                  {"clip.MP4", "clip.MP4", "MP4"},
                  {"/user/a.tar.gz", "a.tar.gz", "gz"},
                  {"/user/noext", "noext", ""},
                  {"/user/dir.d/file", "file", "d/file"}};
  for (const ContentCase& c : contents) {
    LocalContent content(c.path);
    EXPECT_EQ(s(content.GetName()), c.name) << c.path;
    EXPECT_EQ(s(Content::GetExtension(c.path)), c.extension) << c.path;
  }
  // The static GetName drops a trailing slash, unlike LocalFolder, whose name above is "photos/"
  // with the slash.
  EXPECT_EQ(s(Item::GetName("facebook:/me/album/")), "album");
  EXPECT_EQ(s(Item::GetName("facebook:")), "facebook:");
  EXPECT_EQ(s(Item::GetName("")), "");
  LocalStorage storage("/user");
  EXPECT_EQ(s(storage.GetName()), "/user");
  EXPECT_EQ(storage.GetType(), kStorage);
  // Capabilities are compared as whole values, so a change to a single bit in one of the three
  // classes fails here.
  EXPECT_EQ(storage.GetCapability(), 0x00FC00000000001Aull);
  EXPECT_EQ(LocalContent("/user/x").GetCapability(), 0x37C5Aull);
  EXPECT_EQ(LocalFolder("/user/x").GetCapability(), 0x3FC000007Eull);
  // Base defaults: not supported.
  LocalContent c("/user/x.jpg");
  tejMetadataReaderWriter::Metadata m;
  int64_t pos = 0;
  EXPECT_EQ(c.SetMetadata(&m), rc::kNotSupported);
  EXPECT_EQ(c.GetThumbnail(nullptr), rc::kNotSupported);
  EXPECT_EQ(c.SeekTime(0, &pos), rc::kNotSupported);
  EXPECT_EQ(LocalFolder("/user/a").Rename("/user/b"), rc::kNotSupported);
  EXPECT_EQ(storage.GetStat(nullptr), rc::kNotImplemented);
  EXPECT_EQ(storage.writeExternal(nullptr), rc::kNotImplemented);
  // Three calls leave two fields, so set_meta does not add a second "title". Metadata::setField
  // behaves differently and keeps duplicate keys.
  Item::set_meta(m, "title", String("first"));
  Item::set_meta(m, "title", String("second"));
  Item::set_meta(m, "size", 12ull);
  EXPECT_EQ(m.getFieldCount(), 2);
}

TEST(ItemModel, ServiceStorageList) {
  // A service type without an implementation gives a null pointer, which callers have to check.
  EXPECT_EQ(Service::Load(static_cast<ServiceType>(7)), nullptr);
  LocalService service;
  String name = "unchanged";
  // The service enforces its order of calls: Stop needs a started service, a second Start is
  // refused, and NextStorage has nothing to deliver until SearchStorage has run.
  EXPECT_EQ(service.Stop(), rc::kFailed);
  ASSERT_EQ(service.Start(), 0);
  EXPECT_EQ(service.Start(), rc::kFailed);
  EXPECT_EQ(s(service.GetSandBoxRandomWord()), "oxa");
  EXPECT_EQ(service.NextStorage(name), rc::kFailed);
  ASSERT_EQ(service.SearchStorage(), 0);
  ASSERT_EQ(service.NextStorage(name), 0);
  EXPECT_EQ(s(name), "/user");
  ASSERT_EQ(service.NextStorage(name), 0);
  EXPECT_EQ(s(name), "/hostfs");
  // At the end of the list the call fails and leaves the name of the last storage in place, so a
  // loop has to test the result and not the string.
  EXPECT_EQ(service.NextStorage(name), rc::kFailed);
  EXPECT_EQ(s(name), "/hostfs");
  EXPECT_FALSE(service.isSandBoxRandomWord("/user/a"));
  std::shared_ptr<Storage> st;
  // Any path below a storage will do. The storage is created for its root, here "/hostfs", and not
  // for "/hostfs/x/y".
  EXPECT_EQ(service.CreateStorage("/hostfs/x/y", &st), 0);
  EXPECT_EQ(s(st->GetPathName()), "/hostfs");
  // st still holds the "/hostfs" storage at this point, so the null check that follows shows that
  // a failed call clears the output.
  EXPECT_EQ(service.CreateStorage("twitter:", &st), rc::kNotFound);
  EXPECT_FALSE(st);
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.NextStorage(name), rc::kFailed);
}

// ---- storage manager ----

class Manager : public ::testing::Test {
 protected:
  // The manager is a singleton shared by all tests, so each test starts by initializing it and
  // ends by terminating it. A test that terminates it on its own has to initialize it again, or
  // TearDown fails.
  void SetUp() override {
    manager_ = StorageManager::GetInstance();
    ASSERT_EQ(manager_->Initialize(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(manager_->Terminate(), 0);
    events_.take();
  }
  StorageManager* manager_ = nullptr;
  Events events_;
};

TEST_F(Manager, LifecycleAndLoading) {
  EXPECT_EQ(manager_->Initialize(), rc::kAlready);
  // Initialize also brings up the metadata parser manager, and Terminate takes it down again, as
  // checked further below.
  EXPECT_NE(tejMetadataReaderWriter::g_parserManager, nullptr);
  ASSERT_EQ(manager_->RegisterListener(static_cast<StorageEventListener*>(&events_)), 0);
  EXPECT_EQ(manager_->RegisterListener(static_cast<StorageEventListener*>(&events_)), rc::kAlready);
  std::shared_ptr<Storage> st;
  // Initialize alone provides no storages. They appear with Load, so the same path is found a few
  // lines later.
  EXPECT_EQ(manager_->GetStorage("/user/zovi/task/", &st), rc::kNotFound);
  EXPECT_FALSE(st);
  ASSERT_EQ(manager_->Load(kLocal), 0);
  EXPECT_EQ(events_.take(), (Log{"attach /user", "attach /hostfs"}));
  EXPECT_EQ(manager_->Load(kLocal), rc::kAlready);
  // A number without a service behind it fails in Load, whereas Unload and Update of a known type
  // that is not loaded report kNotFound.
  EXPECT_EQ(manager_->Load(static_cast<ServiceType>(4)), rc::kFailed);
  EXPECT_EQ(manager_->Unload(kTwitter), rc::kNotFound);
  EXPECT_EQ(manager_->Update(kYoutube), rc::kNotFound);
  ASSERT_EQ(manager_->GetStorage("/user/zovi/task/", &st), 0);
  EXPECT_EQ(s(st->GetPathName()), "/user");
  // The leftover "x" shows that the list is replaced rather than appended to: the result has two
  // names, not three.
  std::vector<String> names = {"x"};
  ASSERT_EQ(manager_->GetStorageNameList(&names), 0);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(s(manager_->get_storage_name("/hostfs/a/b")), "/hostfs");
  EXPECT_EQ(s(manager_->get_storage_name("/other")), "");
  ASSERT_EQ(manager_->Update(kLocal), 0);
  // Update detaches the storages of the service first and then attaches them again, so listeners
  // see a gap in between even when nothing has changed.
  EXPECT_EQ(events_.take(), (Log{"detach /user", "detach /hostfs", "attach /user", "attach /hostfs"}));
  // A storage attached by name while no service of its type is loaded stays at unload.
  manager_->NotifyStorageAttached("facebook:", kFacebook);
  ASSERT_EQ(manager_->Unload(kLocal), 0);
  EXPECT_EQ(events_.take(), (Log{"attach facebook:", "detach /user", "detach /hostfs"}));
  // An attached name is not enough to obtain a storage.
  EXPECT_EQ(manager_->GetStorage("facebook:/me/", &st), rc::kNotFound);
  manager_->NotifyStorageDetached("facebook:");
  EXPECT_EQ(events_.take(), (Log{"detach facebook:"}));
  EXPECT_EQ(manager_->UnregisterListener(static_cast<const StorageEventListener*>(&events_)), 0);
  EXPECT_EQ(manager_->UnregisterListener(static_cast<const StorageEventListener*>(&events_)), rc::kNotFound);
  // Terminate unloads what is loaded and ignores the rest; a second one is refused.
  ASSERT_EQ(manager_->Load(kLocal), 0);
  ASSERT_EQ(manager_->Terminate(), 0);
  EXPECT_EQ(manager_->get_service_instance(kLocal), nullptr);
  EXPECT_EQ(manager_->Terminate(), rc::kAlready);
  EXPECT_EQ(tejMetadataReaderWriter::g_parserManager, nullptr);
  // TearDown expects its own Terminate to succeed, and that needs an initialized manager.
  ASSERT_EQ(manager_->Initialize(), 0);
}

TEST_F(Manager, ItemsComeFromTheRegisteredAllocator) {
  // The count is compared with its value at the start and not with zero, because other objects may
  // hold blocks at this time. The inner block ends the life of the item before the second
  // comparison.
  const long before = g_allocator->live;
  {
    auto c = NewItem<LocalContent>(String("/user/some/long/path/name/for/the/allocator/clip.mp4"));
    ASSERT_TRUE(c);
    EXPECT_GT(g_allocator->live, before);
  }
  EXPECT_EQ(g_allocator->live, before);
}

// ---- local storage on a host root ----

class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user partition as the system has it once running: mounted read-write.
    ASSERT_EQ(host::mounts::mount("ufs", "/user", "/dev/da0x13.crypt", 0), 0);
    manager_ = StorageManager::GetInstance();
    ASSERT_EQ(manager_->Initialize(), 0);
    ASSERT_EQ(manager_->Load(kLocal), 0);
    ASSERT_EQ(manager_->RegisterListener(static_cast<ItemEventListener*>(&events_)), 0);
    ASSERT_EQ(manager_->GetStorage("/user", &user_), 0);
  }
  // The storage is released before the manager terminates, so the fixture holds no reference to it
  // across the shutdown.
  void TearDown() override {
    user_.reset();
    EXPECT_EQ(manager_->Terminate(), 0);
  }
  // Gives the place on the host for a path of the emulated system. Plain system calls such as stat
  // need it, because they do not know the mounts.
  std::string mapped(const char* path) { return host::map(path); }
  // Returns the permission bits without the file type, or -1 when stat fails, which the tests use
  // as the sign that a file does not exist.
  int modeOf(const char* path) {
    struct stat st{};
    if (::stat(mapped(path).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
  std::string read(const std::shared_ptr<Content>& c) {
    std::string out;
    EXPECT_EQ(c->Open(kOpenRead, 0), 0);
    // A buffer smaller than the test data forces several reads: ten bytes arrive as 7, then 3, and
    // a read of 0 bytes ends the loop.
    char buf[7];
    int32_t n = 0;
    while (c->Read(buf, sizeof buf, &n) == 0 && n > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(c->Close(), 0);
    return out;
  }
  // Returns the error of Open without writing anything, otherwise the result of Close. Opening
  // with the create flag is what brings the file into being, so tests also use this to make a file
  // exist.
  int32_t write(const std::shared_ptr<Content>& c, const std::string& data) {
    int32_t rcOpen = c->Open(kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
    if (rcOpen != 0) return rcOpen;
    int32_t n = 0;
    EXPECT_EQ(c->Write(data.data(), static_cast<int32_t>(data.size()), &n), 0);
    EXPECT_EQ(n, static_cast<int32_t>(data.size()));
    return c->Close();
  }

  // Declared first and therefore destroyed last, so the temporary root outlives the listener and
  // the storage pointer below it.
  host::TempRoot root_{false};
  StorageManager* manager_ = nullptr;
  Events events_;
  std::shared_ptr<Storage> user_;
};

TEST_F(Local, CreateBrowseReadWrite) {
  std::shared_ptr<Folder> rootFolder;
  ASSERT_EQ(user_->GetRootFolder(&rootFolder), 0);
  EXPECT_EQ(s(rootFolder->GetPathName()), "/user/");
  EXPECT_EQ(s(rootFolder->GetName()), "/");

  std::shared_ptr<Item> item;
  // For a content, just the parent folders are made, and the two new levels are reported as one
  // recursive event for the deepest one. The file itself appears when it is opened with the create
  // flag.
  ASSERT_EQ(user_->CreateRecursive("/user/a/b/c.txt", kContent, &item), 0);
  EXPECT_EQ(events_.take(), (Log{"create /user/a/b r"}));
  EXPECT_EQ(modeOf("/user/a"), 0700);
  EXPECT_EQ(modeOf("/user/a/b"), 0700);
  EXPECT_EQ(modeOf("/user/a/b/c.txt"), -1);  // not opened yet
  auto content = std::static_pointer_cast<Content>(item);
  ASSERT_EQ(write(content, "0123456789"), 0);
  EXPECT_EQ(events_.take(), (Log{"create /user/a/b/c.txt", "writeclose /user/a/b/c.txt"}));
  // The helper asked for 0644, yet the file ends up as 0600: the mode passed to Open is not what
  // the file gets.
  EXPECT_EQ(modeOf("/user/a/b/c.txt"), 0600);
  EXPECT_EQ(user_->CreateRecursive("/user/a/b/c.txt", kContent, &item), rc::kAlready);
  EXPECT_EQ(read(content), "0123456789");
  EXPECT_EQ(events_.take(), Log{});  // read-only open and close tell nothing
  Stat st;
  ASSERT_EQ(content->GetStat(&st), 0);
  EXPECT_EQ(st.size, 10u);

  // Seek, read at the end, close of a closed content.
  ASSERT_EQ(content->Open(kOpenRead, 0), 0);
  int64_t pos = -1;
  // Counted from the end of the file: 10 - 3 = 7. The next read asks for 8 bytes and gets the 3
  // that are left.
  ASSERT_EQ(content->SeekByte(-3, 2, &pos), 0);
  EXPECT_EQ(pos, 7);
  char buf[8];
  int32_t n = -1;
  ASSERT_EQ(content->Read(buf, 8, &n), 0);
  EXPECT_EQ(n, 3);
  // Reading at the end succeeds with a count of 0, so callers recognise the end by the count and
  // not by an error.
  ASSERT_EQ(content->Read(buf, 8, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(content->Read(buf, -1, &n), rc::kInvalidArgument);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(content->Close(), kiv::result::kFileNotOpened);
  EXPECT_EQ(events_.take(), Log{});

  // Kinds: a file is no folder, a folder no content.
  std::shared_ptr<Folder> folder;
  std::shared_ptr<Content> c2;
  EXPECT_EQ(user_->GetForder("/user/a/b/c.txt", &folder), rc::kItemNotFound);
  EXPECT_EQ(user_->GetContent("/user/a/b", &c2), rc::kItemNotFound);
  EXPECT_EQ(user_->GetItem("/user/missing", &item), rc::kItemNotFound);
  ASSERT_EQ(user_->GetItem("/user/a/b", &item), 0);
  EXPECT_EQ(item->GetType(), kFolder);
  ASSERT_EQ(user_->GetForder("/user/a", &folder), 0);

  // Listing with each filter.
  ASSERT_EQ(folder->NewFolder("sub", &folder), 0);
  EXPECT_EQ(modeOf("/user/a/sub"), 0700);
  EXPECT_EQ(s(folder->GetPathName()), "/user/a/sub/");
  ASSERT_EQ(user_->GetForder("/user/a", &folder), 0);
  std::shared_ptr<Content> file;
  ASSERT_EQ(folder->NewContent("f.jpg", &file), 0);
  ASSERT_EQ(write(file, "x"), 0);
  events_.take();
  // Lists whatever folder points to at the time of the call. The loop ends on the first non-zero
  // result, which has to be the end of the directory, so another error is not mistaken for a short
  // list. Names are sorted because a directory has no fixed order.
  auto list = [&](ItemType filter) {
    std::vector<std::string> names;
    EXPECT_EQ(folder->Open(filter), 0);
    std::shared_ptr<Item> it;
    int32_t r;
    while ((r = folder->NextItem(&it)) == 0) names.push_back(s(it->GetPathName()));
    EXPECT_EQ(r, kiv::result::kDirNoMoreEntry);
    folder->Close();
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(list(kContent), (std::vector<std::string>{"/user/a/f.jpg"}));
  EXPECT_EQ(list(kFolder),
            (std::vector<std::string>{"/user/a/../", "/user/a/./", "/user/a/b/", "/user/a/sub/"}));
  // Four folders, counting "." and "..", and one file.
  EXPECT_EQ(list(kAny).size(), 5u);
  EXPECT_EQ(list(kStorage).size(), 0u);

  // Rename refreshes the media types when the extension changes.
  ASSERT_EQ(file->Rename("/user/a/g.png"), 0);
  // A rename is reported as a removal and a creation. The object follows its file to the new path,
  // so the Remove below deletes g.png.
  EXPECT_EQ(events_.take(), (Log{"remove /user/a/f.jpg", "create /user/a/g.png"}));
  EXPECT_TRUE(user_->IsExist("/user/a/g.png"));
  ASSERT_EQ(file->Remove(), 0);
  EXPECT_EQ(events_.take(), (Log{"remove /user/a/g.png"}));

  EXPECT_EQ(folder->RemoveFolder("sub", false), 0);
  EXPECT_EQ(events_.take(), (Log{"remove /user/a/sub"}));
  // The failed removals leave no events behind, as the next comparison of the log shows.
  EXPECT_EQ(folder->RemoveFolder("b", false), rc::kFailed);  // not empty
  EXPECT_EQ(folder->RemoveContent("nothing"), rc::kFailed);
  ASSERT_EQ(user_->RemoveRecursive("/user/a"), 0);
  EXPECT_EQ(events_.take(), (Log{"remove /user/a r"}));
  EXPECT_FALSE(user_->IsExist("/user/a"));

  // Metadata: no parser is registered in this system.
  LocalContent jpg("/user/x.jpg");
  tejMetadataReaderWriter::Metadata out;
  EXPECT_EQ(jpg.ParseMetadata(nullptr, &out), tejMetadataReaderWriter::result::kNotFound);
  EXPECT_TRUE(jpg.GetMimeTypes().empty());
}

TEST_F(Local, SaveAndRestoreItems) {
  std::shared_ptr<Item> item;
  // Makes the folder "/user/rec" but no file. clip.mp4 is not opened anywhere in this test, so an
  // item can be saved and restored without existing on disk.
  ASSERT_EQ(user_->CreateRecursive("/user/rec/clip.mp4", kContent, &item), 0);
  std::shared_ptr<Content> target;
  ASSERT_EQ(user_->CreateRecursive("/user/rec/saved", kContent, &item), 0);
  target = std::static_pointer_cast<Content>(item);
  auto clip = NewItem<LocalContent>(String("/user/rec/clip.mp4"));
  events_.take();
  ASSERT_EQ(user_->Serialize(target, clip), 0);
  // A record is a list of lines: a fixed word, the service, the kind of item (3 for a content, 2
  // for a folder), the path and, for a content, the extension.
  EXPECT_EQ(root_.readFile("/user/rec/saved"), "AbstractStorage\n0\n3\n/user/rec/clip.mp4\nmp4\n");
  EXPECT_EQ(modeOf("/user/rec/saved"), 0600);
  std::shared_ptr<Item> back;
  ASSERT_EQ(user_->Deserialize(target, &back), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetType(), kContent);
  EXPECT_EQ(s(back->GetPathName()), "/user/rec/clip.mp4");
  EXPECT_EQ(s(std::static_pointer_cast<LocalContent>(back)->GetExtensionName()), "mp4");

  auto folder = NewItem<LocalFolder>(String("/user/rec"));
  ASSERT_EQ(user_->Serialize(target, folder), 0);
  // This record is shorter than the one before and nothing of the old text remains, so saving
  // replaces the whole file.
  EXPECT_EQ(root_.readFile("/user/rec/saved"), "AbstractStorage\n0\n2\n/user/rec/\n");
  ASSERT_EQ(user_->Deserialize(target, &back), 0);
  EXPECT_EQ(back->GetType(), kFolder);
  EXPECT_EQ(s(back->GetPathName()), "/user/rec/");
  // A folder record does not restore into a content.
  EXPECT_EQ(clip->readExternal(target), rc::kFailed);
  EXPECT_EQ(s(clip->GetPathName()), "/user/rec/clip.mp4");

  EXPECT_EQ(user_->Serialize(target, user_), rc::kNotSupported);
  // A wrong word, service or kind gives kNotSupported, as does an empty file. Once these are
  // accepted, a missing, overlong or foreign path gives kFailed. The null record stands for a text
  // built in the loop, with a path of more than 9000 characters.
  struct Case {
    const char* name;
    const char* record;
    int32_t result;
  } cases[] = {
      {"first word", "Abstract\n0\n3\n/user/x\n\n", rc::kNotSupported},
      {"other service", "AbstractStorage\n1\n3\n/user/x\n\n", rc::kNotSupported},
      {"storage kind", "AbstractStorage\n0\n1\n/user\n", rc::kNotSupported},
      {"not a number", "AbstractStorage\n0\nx\n/user/x\n", rc::kNotSupported},
      {"no path", "AbstractStorage\n0\n3\n", rc::kFailed},
      {"outside every storage", "AbstractStorage\n0\n3\n/etc/passwd\n\n", rc::kFailed},
      {"climbing out", "AbstractStorage\n0\n2\n/user/../etc/\n", rc::kFailed},
      {"the other storage", "AbstractStorage\n0\n3\n/hostfs/x.mp4\nmp4\n", rc::kFailed},
      {"relative", "AbstractStorage\n0\n3\nx.mp4\nmp4\n", rc::kFailed},
      {"empty", "", rc::kNotSupported},
      {"too long", nullptr, rc::kFailed},
  };
  for (const Case& c : cases) {
    const std::string text = c.record != nullptr ? c.record : "AbstractStorage\n0\n3\n/user/" + std::string(9000, 'a');
    // Written below the directory that SetUp mounted on "/user" and read back through "/user",
    // which confirms that both paths reach the same file before the storage parses it.
    ASSERT_TRUE(root_.writeFile("/dev/da0x13.crypt/rec/saved", text));
    ASSERT_EQ(root_.readFile("/user/rec/saved"), text);
    // Starts out non-null, so the check for null below proves that a failed restore clears the
    // output.
    std::shared_ptr<Item> out = clip;
    EXPECT_EQ(user_->Deserialize(target, &out), c.result) << c.name;
    EXPECT_FALSE(out) << c.name;
  }
}

// Every path names a place inside its own storage; the rest is refused and nothing on
// the host root outside the storage is touched.
TEST_F(Local, TraversalRefused) {
  // Both files are read again at the end of the test to show that none of the refused calls
  // changed them.
  ASSERT_TRUE(root_.writeFile("/etc/secret", "keep"));
  ASSERT_TRUE(root_.writeFile("/hostfs/other/file", "keep"));
  std::shared_ptr<Item> item;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<Content> content;
  // Outside every local storage: refused by the storage and by items alike.
  const char* outside[] = {"/user/../etc/secret", "/user/a/../../etc/secret", "/etc/secret", "user/x", "/userx/y", ""};
  // In the other storage: refused by the "/user" storage.
  const char* other[] = {"/hostfs/other/file", "/user/../hostfs/other/file"};
  // These paths are valid for the manager but belong to another storage.
  // "/user/../hostfs/other/file" begins with "/user", so comparing the beginning of the raw text
  // would let it through.
  for (const char* p : other) {
    EXPECT_EQ(user_->CreateRecursive(p, kContent, &item), rc::kFailed) << p;
    EXPECT_EQ(user_->RemoveRecursive(p), rc::kFailed) << p;
    EXPECT_FALSE(user_->IsExist(p)) << p;
    EXPECT_EQ(user_->GetContent(p, &content), rc::kItemNotFound) << p;
  }
  for (const char* p : outside) {
    EXPECT_EQ(user_->CreateRecursive(p, kContent, &item), rc::kFailed) << p;
    // The empty path is passed as it is, since appending would turn it into "/d". The temporary
    // string lives until the end of the full expression, so its pointer is valid during the call.
    EXPECT_EQ(user_->CreateRecursive(std::string(p) == "" ? "" : (std::string(p) + "/d").c_str(), kFolder, &item),
              rc::kFailed)
        << p;
    EXPECT_EQ(user_->RemoveRecursive(p), rc::kFailed) << p;
    EXPECT_FALSE(user_->IsExist(p)) << p;
    EXPECT_EQ(user_->GetItem(p, &item), rc::kItemNotFound) << p;
    EXPECT_EQ(user_->GetContent(p, &content), rc::kItemNotFound) << p;
    EXPECT_EQ(user_->GetForder(p, &folder), rc::kItemNotFound) << p;
    EXPECT_EQ(static_cast<LocalStorage*>(user_.get())->ChMod(p, 0777), rc::kFailed) << p;
    // An item can be constructed with any path. The refusal comes from its operations, which is
    // why each of them is tried separately.
    LocalContent c(p);
    EXPECT_EQ(c.Open(kOpenReadWrite | kOpenCreate | kOpenTruncate, 0666), rc::kFailed) << p;
    EXPECT_EQ(c.Remove(), rc::kFailed) << p;
    Stat st;
    EXPECT_EQ(c.GetStat(&st), rc::kFailed) << p;
    LocalFolder f(p);
    EXPECT_EQ(f.Open(kAny), rc::kFailed) << p;
    EXPECT_EQ(f.Remove(true), rc::kFailed) << p;
  }
  // Names under a folder stay in the folder's storage.
  ASSERT_EQ(user_->GetRootFolder(&folder), 0);
  for (const char* name : {"../etc", "../hostfs/other", "../../etc/secret"}) {
    std::shared_ptr<Folder> f;
    EXPECT_EQ(folder->NewFolder(name, &f), rc::kFailed) << name;
    EXPECT_EQ(folder->RemoveFolder(name, true), rc::kFailed) << name;
    EXPECT_EQ(folder->NewContent(name, &content), rc::kFailed) << name;
    EXPECT_EQ(folder->RemoveContent(name), rc::kFailed) << name;
  }
  // ".." of the root folder lists as a folder that refuses every operation.
  LocalFolder up("/user/../");
  EXPECT_EQ(up.Open(kAny), rc::kFailed);
  // A content cannot be renamed out of its storage.
  ASSERT_EQ(user_->CreateRecursive("/user/r/a.jpg", kContent, &item), 0);
  content = std::static_pointer_cast<Content>(item);
  // The content has to exist on disk, so that the renames below are refused for their target and
  // not for a missing source.
  ASSERT_EQ(content->Open(kOpenWrite | kOpenCreate, 0), 0);
  ASSERT_EQ(content->Close(), 0);
  for (const char* to : {"/etc/stolen", "/hostfs/a.jpg", "/user/../etc/x"}) {
    EXPECT_EQ(content->Rename(to), rc::kFailed) << to;
  }
  // A refused rename leaves the object on its old path.
  EXPECT_EQ(s(content->GetPathName()), "/user/r/a.jpg");
  // Normalised paths inside the storage work.
  ASSERT_EQ(user_->GetContent("/user/r/../r/./a.jpg", &content), 0);
  EXPECT_EQ(s(content->GetPathName()), "/user/r/a.jpg");
  EXPECT_EQ(root_.readFile("/etc/secret"), "keep");
  EXPECT_EQ(root_.readFile("/hostfs/other/file"), "keep");
}

TEST_F(Local, HostfsStorage) {
  std::shared_ptr<Storage> hostfs;
  ASSERT_EQ(manager_->GetStorage("/hostfs/x", &hostfs), 0);
  EXPECT_EQ(s(hostfs->GetPathName()), "/hostfs");
  std::shared_ptr<Item> item;
  // For a folder the last component is created too, unlike for a content, whose file waits for
  // Open.
  ASSERT_EQ(hostfs->CreateRecursive("/hostfs/d/e", kFolder, &item), 0);
  EXPECT_EQ(s(item->GetPathName()), "/hostfs/d/e/");
  EXPECT_TRUE(hostfs->IsExist("/hostfs/d/e"));
  EXPECT_EQ(modeOf("/hostfs/d/e"), 0700);
  EXPECT_FALSE(user_->IsExist("/hostfs/d/e"));
  ASSERT_EQ(static_cast<LocalStorage*>(hostfs.get())->ChMod("/hostfs/d/e", 0750), 0);
  EXPECT_EQ(modeOf("/hostfs/d/e"), 0750);
}

}  // namespace
