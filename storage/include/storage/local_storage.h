// The local service (type 0): the storages "/user" and "/hostfs" over the file system,
// with file contents and directory folders. Every path an item, a storage call or a saved
// record names is normalised and must lie under its own storage's root; files the
// storage creates are made 0600, folders 0700.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/dir.h"
#include "kiv/file.h"
#include "kiv/local_file.h"
#include "storage/abstract_storage.h"

namespace AbstractStorage {

struct LocalStorageInfo {
  String name;
  bool sandbox;
};

class LocalService : public Service {
 public:
  ~LocalService() override = default;
  int32_t Start() override;
  int32_t Stop() override;
  int32_t SearchStorage() override;
  ServiceType GetServiceType() const override { return kLocal; }
  std::shared_ptr<Storage> create_storage_instance(const String& name) override;

  void append_storagelist(const String& name, bool sandbox);
  bool isSandBoxRandomWord(const String& text) const;
  const String& GetSandBoxRandomWord() const { return m_randomWord; }

 private:
  std::vector<LocalStorageInfo> m_entries;
  String m_randomWord;
};

class LocalStorage : public Storage {
 public:
  using Storage::Storage;
  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  uint64_t GetCapability() const override { return 0x00FC00000000001Aull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kLocal; }
  int32_t GetRootFolder(std::shared_ptr<Folder>* out) override;
  int32_t GetStorageSize(int32_t* a, int32_t* b, int32_t* c) override;
  int32_t CreateRecursive(const String& path, ItemType type, std::shared_ptr<Item>* out) override;
  int32_t RemoveRecursive(const String& path) override;
  bool IsExist(const String& path) override;
  int32_t GetItem(const String& path, std::shared_ptr<Item>* out) override;
  int32_t GetForder(const String& path, std::shared_ptr<Folder>* out) override;
  int32_t GetContent(const String& path, std::shared_ptr<Content>* out) override;
  int32_t Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int32_t Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
  int32_t ChMod(const String& path, uint16_t mode);

 private:
  // The normalised path when it lies under this storage's root, else empty.
  String own(const String& path) const;
};

class LocalContent : public Content {
 public:
  explicit LocalContent(const String& path);
  ~LocalContent() override = default;
  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output) override;
  uint64_t GetCapability() const override { return 0x0000000000037C5Aull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kLocal; }
  int32_t Rename(const String& newPath) override;
  int32_t Open(int32_t mode, uint16_t permission) override;
  int32_t Close() override;
  int32_t Read(void* buffer, int32_t size, int32_t* count) override;
  int32_t Write(const void* data, int32_t size, int32_t* count) override;
  int32_t SeekByte(int64_t offset, int32_t origin, int64_t* position) override;
  int32_t SeekTime(int64_t time, int64_t* position) override;
  int32_t Flush() override;
  int32_t Remove() override;

  String GetExtensionName() const { return m_extension; }

 private:
  void refreshMimeTypes();
  kiv::File::OpenArg m_openArg{kiv::File::kLocalFile, nullptr, 0, 0};
  int32_t m_mode = 0;
  String m_openPath;
  kiv::LocalFile m_file;
};

class LocalFolder : public Folder {
 public:
  explicit LocalFolder(const String& path) : Folder(path) {}
  ~LocalFolder() override;
  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  uint64_t GetCapability() const override { return 0x0000003FC000007Eull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kLocal; }
  int32_t Open(ItemType filter) override;
  int32_t Close() override;
  int32_t NextItem(std::shared_ptr<Item>* out) override;
  int32_t Remove(bool recursive) override;
  int32_t NewFolder(const String& name, std::shared_ptr<Folder>* out) override;
  int32_t RemoveFolder(const String& name, bool recursive) override;
  int32_t NewContent(const String& name, std::shared_ptr<Content>* out) override;
  int32_t RemoveContent(const String& name) override;

 private:
  // path name + name, normalised, when it stays in this folder's storage; else empty.
  String child(const String& name) const;
  ItemType m_filter = kAny;
  kiv::Dir m_dir;
};

// The storage root ("/user" or "/hostfs") that the normalised form of path lies under,
// or empty. normalised receives that form.
String LocalRootOf(const String& path, String* normalised);

}  // namespace AbstractStorage
