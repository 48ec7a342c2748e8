// Media types, the metadata record (whitelists, field table, JSON form, also checked by
// Python's json), and the parser registry with its storages and the one-loaded-parser rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/output_capture.h"
#include "json/memory.h"
#include "json/parser.h"
#include "storage/media_type.h"
#include "storage/metadata.h"
#include "storage/metadata_rw.h"
#include "storage/result.h"

namespace {

namespace mrw = tejMetadataReaderWriter;
namespace rc = tejMetadataReaderWriter::result;
using mrw::Metadata;
using mrw::Value;

// Ignores the user argument, so nothing has to be registered beside it.
class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The JSON library for the whole program.
class JsonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tej::Json::InitParameter param;
    param.allocator = &allocator_;
    param.fileBufferSize = 512;
    ASSERT_EQ(json_.initialize(&param), 0);
  }
  void TearDown() override { json_.terminate(); }

 private:
  // Declared before the initializer that is given its address, so it is destroyed after it.
  MallocAllocator allocator_;
  tej::Json::Initializer json_;
};
const auto* const g_json = ::testing::AddGlobalTestEnvironment(new JsonEnvironment);

std::string textOf(const Metadata& m, const char* key) {
  Value v;
  if (m.getValue(key, v) != 0 || v.m_type != mrw::kText) return "<none>";
  return std::string(static_cast<const char*>(v.m_data.p), static_cast<size_t>(v.m_size));
}

// Collects keys in field order until getField reports an error. A record that never had a field
// gives an empty list, because this form of getField fails at index 0 as well.
std::vector<std::string> keysOf(const Metadata& m) {
  std::vector<std::string> keys;
  for (int32_t i = 0;; ++i) {
    std::string k;
    Value v;
    if (m.getField(i, k, v) != 0) break;
    keys.push_back(k);
  }
  return keys;
}

// ---- media types ----

TEST(MediaType, TableBothWays) {
  struct Case {
    uint32_t id;
    const char* mime;
    const char* extension;
  } cases[] = {{0x20001, "image/jpeg", "jpeg"}, {0x4000b, "video/mp4", "mp4"}};
  for (const Case& c : cases) {
    std::string s, e;
    uint32_t id = 0;
    EXPECT_EQ(tejMediaType::getString(c.id, s), 0);
    EXPECT_EQ(s, c.mime);
    EXPECT_EQ(tejMediaType::getExtension(c.id, e), 0);
    EXPECT_EQ(e, c.extension);
    EXPECT_EQ(tejMediaType::getInt(c.mime, id), 0);
    EXPECT_EQ(id, c.id);
  }
  // The lookup is exact: other case, a common short form, an empty string and a trailing blank are
  // all refused. The id starts at 7 to show that a failed lookup leaves the output alone.
  for (const char* bad : {"image/JPEG", "image/jpg", "", "video/mp4 "}) {
    uint32_t id = 7;
    EXPECT_EQ(tejMediaType::getInt(bad, id), tejMediaType::result::kUnsupported) << bad;
    EXPECT_EQ(id, 7u);
  }
  std::string keep = "as it was";
  EXPECT_EQ(tejMediaType::getString(0, keep), tejMediaType::result::kUnsupported);
  EXPECT_EQ(tejMediaType::getExtension(0x20002, keep), tejMediaType::result::kUnsupported);
  EXPECT_EQ(keep, "as it was");
}

TEST(MediaType, ConcurrentFirstUse) {
  // Every thread's first call may be the one that fills the maps.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it. Even threads look up the
    // name for an id and odd ones the id for a name, so both directions run at the same time.
    threads.emplace_back([&wrong, t] {
      std::string s;
      uint32_t id = 0;
      if (t % 2 == 0 ? tejMediaType::getString(0x4000b, s) != 0 || s != "video/mp4"
                     : tejMediaType::getInt("image/jpeg", id) != 0 || id != 0x20001) {
        ++wrong;
      }
    });
  }
  // All threads have to end before the counter is read, and they refer to it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- the record ----

TEST(MetadataRecord, NewRecordAndFieldTable) {
  Metadata m;
  // All bits set means "no parser chosen" here and "no media type known" in the next line. A
  // request with these defaults leaves the choice to the file extension.
  EXPECT_EQ(m.parserId, 0xffffffffu);
  EXPECT_EQ(m.mimeType, 0xffffffffu);
  EXPECT_EQ(m.mimeTypeFormatVersion, 0u);
  EXPECT_EQ(m.promoterFormatVersion, 0u);
  EXPECT_EQ(m.getFieldCount(), 0);
  Value v;
  std::string k;
  bool last = false;
  // The table is created with the first field. Before that most calls report kNotReady, but the
  // form of getField without the last flag reports a missing index instead.
  EXPECT_EQ(m.getValue("title", v), rc::kNotReady);
  EXPECT_EQ(m.getField(0, k, v), rc::kNoFieldAtIndex);
  EXPECT_EQ(m.getField(0, k, v, last), rc::kNotReady);
  EXPECT_EQ(m.deleteField("title"), rc::kNotReady);

  // The tenth field fills the last slot and grows the table; the eleventh lands in slot 10.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m.setField(("k" + std::to_string(i)).c_str(), Value::Number(i)), 0);
  EXPECT_EQ(m.getCapacity(), 20);
  ASSERT_EQ(m.setField("k10", Value::Number(10)), 0);
  ASSERT_EQ(m.getField(10, k, v, last), 0);
  EXPECT_EQ(k, "k10");
  EXPECT_TRUE(last);
  ASSERT_EQ(m.getField(9, k, v, last), 0);
  EXPECT_FALSE(last);
  // Index 11 lies inside the table of 20 slots but is empty, and index 20 lies just past it. Both
  // give kNotFound and leave the last flag set, so a loop that follows the flag ends here as well.
  EXPECT_EQ(m.getField(11, k, v, last), rc::kNotFound);
  EXPECT_TRUE(last);
  EXPECT_EQ(m.getField(20, k, v, last), rc::kNotFound);
  EXPECT_EQ(m.getField(11, k, v), rc::kNoFieldAtIndex);
  EXPECT_EQ(m.getFieldCount(), 11);

  Value bad = Value::Number(0);
  // A type the record does not know is refused before anything is stored, so the count stays at
  // 11.
  bad.m_type = 4;
  EXPECT_EQ(m.setField("bad", bad), rc::kNotFound);
  EXPECT_EQ(m.getFieldCount(), 11);
}

TEST(MetadataRecord, DuplicateKeysSubsetAndCopies) {
  Metadata m;
  ASSERT_EQ(m.setField("title", Value::Text("first", 5)), 0);
  ASSERT_EQ(m.setField("comment", Value::Text("c", 1)), 0);
  ASSERT_EQ(m.setField("title", Value::Text("second", 6)), 0);
  ASSERT_EQ(m.setField("size", Value::Number(42)), 0);
  // setField appends even when the key exists, and getValue finds the earliest entry. Deleting
  // removes that entry alone, so "second" becomes visible, and the fields behind it move up
  // without changing their order.
  EXPECT_EQ(textOf(m, "title"), "first");
  ASSERT_EQ(m.deleteField("title"), 0);
  EXPECT_EQ(textOf(m, "title"), "second");
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"comment", "title", "size"}));
  EXPECT_EQ(m.deleteField("absent"), rc::kNotFound);

  // A request is an ordinary record whose fields carry just a key. Which keys are present decides
  // what the subset keeps.
  Metadata request;
  request.setField("title");
  request.setField("size");
  Metadata copy(m);
  EXPECT_EQ(copy.parserId, 0xffffffffu);
  ASSERT_EQ(copy._selectSubset(request), 0);
  EXPECT_EQ(keysOf(copy), (std::vector<std::string>{"title", "size"}));
  EXPECT_EQ(keysOf(m).size(), 3u);  // the copy owns its fields
  Metadata noRequest;
  ASSERT_EQ(m._selectSubset(noRequest), 0);
  EXPECT_EQ(keysOf(m).size(), 3u);
  Metadata empty;
  EXPECT_EQ(empty._selectSubset(request), rc::kNotReady);
  // A request without fields keeps everything before the record itself is looked at.
  EXPECT_EQ(empty._selectSubset(noRequest), 0);
  EXPECT_EQ(empty.getFieldCount(), 0);

  Metadata assigned;
  // Assignment copies the fields but leaves the parser id of the target alone, so it still reads 5
  // below.
  assigned.parserId = 5;
  assigned = m;
  EXPECT_EQ(assigned.parserId, 5u);
  EXPECT_EQ(keysOf(assigned), keysOf(m));

  // Iteration in order, the last flag on the final field, a non-zero callback stops it.
  std::vector<std::string> seen;
  // Gets its target through the user pointer, since it captures nothing. Returning 1 at "title"
  // stops the walk, so "size" is not seen. The iteration still returns 0, so a caller cannot tell
  // from the result that it was cut short. "title" carries no mark because another field follows
  // it.
  auto collect = [](const std::string& key, const Value&, bool last, void* user) -> int32_t {
    static_cast<std::vector<std::string>*>(user)->push_back(key + (last ? "!" : ""));
    return key == "title" ? 1 : 0;
  };
  EXPECT_EQ(m.iterateAllField(collect, &seen), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"comment", "title"}));
  EXPECT_EQ(m.iterateAllField(nullptr, nullptr), rc::kNotFound);
  EXPECT_EQ(empty.iterateAllField(collect, &seen), rc::kNotReady);
}

TEST(MetadataRecord, RecordOnACallersHeap) {
  // Static, so that the two lambdas can use it without a capture. It counts blocks in use and has
  // to be back at 0 once the record is gone.
  static int live = 0;
  auto allocate = [](size_t n) -> void* {
    ++live;
    return std::malloc(n);
  };
  auto release = [](void* p) {
    --live;
    std::free(p);
  };
  {
    // The record has to die inside this block, because the check after it looks at what the
    // destructor gave back. Text and blob are included since they carry data of their own beside
    // the field table.
    Metadata m(allocate, release);
    const unsigned char blob[3] = {0, 1, 2};
    m.setField("a", Value::Text("x", 1));
    m.setField("b", Value::Blob(blob, 3));
    m.setField("c", Value::Real(1.5));
    EXPECT_GT(live, 0);
  }
  EXPECT_EQ(live, 0);
}

// Assigning from a value of no known type copies its type and size only; the target keeps
// the data it had.
TEST(MetadataRecord, AssignmentFromAnInvalidTypeKeepsTheData) {
  // The target takes over type 7 and size 3 but keeps its 5 instead of the 42. A later assignment
  // from a valid value replaces everything again.
  Value target = Value::Number(5);
  Value bad = Value::Number(42);
  bad.m_type = 7;
  bad.m_size = 3;
  target = bad;
  EXPECT_EQ(target.m_type, 7u);
  EXPECT_EQ(target.m_size, 3);
  EXPECT_EQ(target.m_data.u, 5u);
  target = Value::Number(9);
  EXPECT_EQ(target.m_data.u, 9u);
}

// The whitelists as tables: every key of the lists, and keys of the other list.
TEST(MetadataRecord, Whitelists) {
  const std::vector<std::string> jpegRead = {
      "title",         "comment",          "appli_title",  "appli_title_id",   "appli_content_id", "mime_type",
      "created_time",  "last_updated_time", "size",        "width",            "height",           "orientation_type",
      "imported_time", "content_type",     "content_path", "content_path_ext", "container_type",   "genre_type"};
  const std::vector<std::string> jpegWrite = {"title", "appli_title", "appli_title_id", "appli_content_id",
                                              "comment"};
  const std::vector<std::string> mp4Read = {
      "title",        "mime_type",        "created_time",   "last_updated_time", "size",     "width",
      "height",       "orientation_type", "imported_time",  "content_type",      "content_path",
      "content_path_ext", "container_type", "genre_type",   "mpo_type",          "rep_image_offset",
      "rep_image_size"};
  // Guards the tables above against a lost or doubled entry when they are edited. MP4 lacks
  // comment and the three appli keys of JPEG and adds three of its own: 18 - 4 + 3 = 17.
  EXPECT_EQ(jpegRead.size(), 18u);
  EXPECT_EQ(mp4Read.size(), 17u);
  std::vector<std::string> all = jpegRead;
  all.insert(all.end(), mp4Read.begin(), mp4Read.end());
  // Keys that no list may accept: wrong case, empty, unknown, and a known key with a trailing
  // blank. Together with the two read lists they check that matching is exact.
  all.insert(all.end(), {"Title", "", "unknown", "title "});
  auto in = [](const std::vector<std::string>& list, const std::string& k) {
    for (const auto& x : list) {
      if (x == k) return 1;
    }
    return 0;
  };
  for (const std::string& k : all) {
    EXPECT_EQ(mrw::checkReadJpegField(k.c_str()), in(jpegRead, k)) << k;
    EXPECT_EQ(mrw::checkWriteJpegField(k.c_str()), in(jpegWrite, k)) << k;
    EXPECT_EQ(mrw::checkReadMP4Field(k.c_str()), in(mp4Read, k)) << k;
    // Nothing can be written to an MP4 file, whatever the key.
    EXPECT_EQ(mrw::checkWriteMP4Field(k.c_str()), 0) << k;
  }
}

TEST(MetadataRecord, CheckReadAndWriteFields) {
  Metadata request;
  request.setField("title");
  request.setField("width");
  request.setField("mpo_type");
  Metadata accepted, rejected;
  bool all = true;
  ASSERT_EQ(request.checkReadField(0x20001, accepted, rejected, &all), 0);
  EXPECT_EQ(keysOf(accepted), (std::vector<std::string>{"title", "width"}));
  EXPECT_EQ(keysOf(rejected), (std::vector<std::string>{"mpo_type"}));
  EXPECT_FALSE(all);
  // The outputs are reused from the call before. Three accepted keys, and not five, show that each
  // call starts them afresh.
  ASSERT_EQ(request.checkReadField(0x4000b, accepted, rejected, &all), 0);
  EXPECT_EQ(keysOf(accepted).size(), 3u);
  EXPECT_TRUE(all);
  EXPECT_EQ(request.checkReadField(0, accepted, rejected, &all), rc::kNotReady);
  // A media type without whitelists fails at the first field, after the flag was set; a
  // table without fields has no first field.
  all = false;
  EXPECT_EQ(request.checkWriteField(0x30000, accepted, rejected, &all), rc::kNotReady);
  EXPECT_TRUE(all);
  // Adding and deleting a field leaves a table without fields, which is a different state from a
  // record that never had one. The checks succeed for both, but only the first sets the flag.
  Metadata emptied;
  emptied.setField("title");
  ASSERT_EQ(emptied.deleteField("title"), 0);
  all = false;
  EXPECT_EQ(emptied.checkReadField(0, accepted, rejected, &all), 0);
  EXPECT_TRUE(all);
  EXPECT_EQ(emptied.checkWriteField(0x30000, accepted, rejected, &all), 0);
  Metadata none;
  all = false;
  EXPECT_EQ(none.checkReadField(0, accepted, rejected, &all), 0);
  EXPECT_FALSE(all);  // no table: the flag is not touched

  Metadata record;
  record.setField("title", Value::Text("holiday", 7));
  record.setField("size", Value::Number(9));
  // With an MP4 type both fields are rejected, and the rejected record carries their values along
  // with the keys. The same record checked as JPEG splits into an accepted title and a rejected
  // size.
  ASSERT_EQ(record.checkWriteField(0x4000b, accepted, rejected, &all), 0);
  EXPECT_EQ(accepted.getFieldCount(), 0);
  EXPECT_EQ(textOf(rejected, "title"), "holiday");
  EXPECT_FALSE(all);
  ASSERT_EQ(record.checkWriteField(0x20001, accepted, rejected, &all), 0);
  EXPECT_EQ(textOf(accepted, "title"), "holiday");
  EXPECT_EQ(keysOf(rejected), (std::vector<std::string>{"size"}));
  EXPECT_EQ(record.checkWriteField(0x30000, accepted, rejected, &all), rc::kNotReady);
}

// ---- JSON form ----

std::string serializeText(const Metadata& m) {
  tej::Json::Value v;
  EXPECT_EQ(Metadata::Serialize(m, v), 0);
  tej::Json::String out;
  v.serialize(out);
  return std::string(out.data(), out.size());
}

// Returns the parser's error if the text is no valid JSON, otherwise the result of reading the
// record. Fields are added to m, which is not cleared first.
int32_t deserializeText(const std::string& text, Metadata& m) {
  tej::Json::Value v;
  const int rcParse = tej::Json::Parser::parse(v, text.data(), static_cast<uint32_t>(text.size()));
  if (rcParse != 0) return rcParse;
  return Metadata::Deserialize(v, m);
}

Metadata sampleRecord() {
  // Contains zero bytes and 0xff, so treating it as text would cut or damage it.
  static const unsigned char blob[5] = {0x00, 0xff, 0x10, 0x00, 0x7f};
  Metadata m;
  m.mimeType = 0x20001;
  m.mimeTypeFormatVersion = 3;
  m.promoterFormatVersion = 0xfffffffe;
  // 18 counts bytes and not characters: the umlaut takes two in UTF-8. Quotes, the backslash and
  // the slash exercise the escaping of JSON strings.
  m.setField("title", Value::Text("Ein \"Titel\" \xc3\xa4 \\ /", 18));
  // Above the largest signed 64-bit number, so it shows whether the value survives a detour
  // through a signed JSON integer.
  m.setField("size", Value::Number(0x8000000000000001ull));
  m.setField("width", Value::Number(1920));
  m.setField("ratio", Value::Real(0.5625));
  m.setField("blob", Value::Blob(blob, 5));
  m.setField("empty", Value::Text("", 0));
  return m;
}

// Compares field by field in order, so duplicates and reordering are noticed. The assertions
// return from this helper alone, and the calling test carries on after them.
void expectSameFields(const Metadata& a, const Metadata& b) {
  ASSERT_EQ(a.getFieldCount(), b.getFieldCount());
  for (int32_t i = 0; i < a.getFieldCount(); ++i) {
    std::string ka, kb;
    Value va, vb;
    ASSERT_EQ(a.getField(i, ka, va), 0);
    ASSERT_EQ(b.getField(i, kb, vb), 0);
    EXPECT_EQ(ka, kb);
    EXPECT_EQ(va.m_type, vb.m_type) << ka;
    EXPECT_EQ(va.m_size, vb.m_size) << ka;
    // Text and blob hold a pointer to their data, so the bytes behind it are compared. Other types
    // sit in the value itself and are compared bit by bit.
    if (va.m_type == mrw::kText || va.m_type == mrw::kBlob) {
      EXPECT_EQ(std::memcmp(va.m_data.p, vb.m_data.p, static_cast<size_t>(va.m_size)), 0) << ka;
    } else {
      EXPECT_EQ(va.m_data.u, vb.m_data.u) << ka;
    }
  }
}

TEST(MetadataJson, RoundTrip) {
  const Metadata m = sampleRecord();
  const std::string text = serializeText(m);
  EXPECT_NE(text.find("\"parserId\":4294967295"), std::string::npos) << text;
  // The written size is not the length of the data: 5 bytes become 8 Base64 characters, and the
  // size is one more than that.
  EXPECT_NE(text.find("\"size\":9"), std::string::npos) << text;  // the 5-byte blob
  EXPECT_NE(text.find("\"data\":\"AP8QAH8=\""), std::string::npos) << text;
  // The number is written as signed: 0x8000000000000001 minus 2^64 is -9223372036854775807.
  // Reading converts it back to the same 64 bits.
  EXPECT_NE(text.find("\"data\":-9223372036854775807"), std::string::npos) << text;
  Metadata back;
  ASSERT_EQ(deserializeText(text, back), 0);
  EXPECT_EQ(back.parserId, 0xffffffffu);
  EXPECT_EQ(back.mimeType, 0x20001u);
  EXPECT_EQ(back.mimeTypeFormatVersion, 3u);
  EXPECT_EQ(back.promoterFormatVersion, 0xfffffffeu);
  expectSameFields(m, back);
  // Deserialising again appends.
  ASSERT_EQ(deserializeText(text, back), 0);
  // The record had six fields and now has twelve, so a caller who wants a fresh result has to pass
  // a fresh record.
  EXPECT_EQ(back.getFieldCount(), 2 * m.getFieldCount());
}

TEST(MetadataJson, ReadingOutsideDocuments) {
  // For a blob, size/4 whole groups of four characters are decoded, as far as the text reaches.
  // Size 7 gives one group and 3 bytes, size 8 gives two groups and 6 bytes. Padding ends the
  // data, so "AA==" yields one byte whatever follows. 4294967301 is 2^32 + 5: cut to 32 bits it
  // would read one group, but both are expected.
  struct Case {
    const char* name;
    const char* json;
    const char* expected;  // key=type:size:value per field, ';' separated
  } cases[] = {
      {"missing header members read as 0", R"({"field_list":[]})", ""},
      {"text shorter than its size is zero-filled",
       R"({"field_list":[{"key":"t","type":2,"size":4,"data":"ab"}]})", "t=2:4:ab\\0\\0"},
      {"text longer than its size is cut", R"({"field_list":[{"key":"t","type":2,"size":2,"data":"abcd"}]})",
       "t=2:2:ab"},
      {"unknown type skipped", R"({"field_list":[{"key":"x","type":9,"size":8,"data":1},{"key":"y","type":0,"size":8,"data":7}]})",
       "y=0:8:7"},
      {"blob size beyond its text", R"({"field_list":[{"key":"b","type":3,"size":99,"data":"AAEC"}]})",
       "b=3:3:000102"},
      {"blob ends at its padded group", R"({"field_list":[{"key":"b","type":3,"size":13,"data":"AA==AAECAwQF"}]})",
       "b=3:1:00"},
      {"blob with a bad character skipped", R"({"field_list":[{"key":"b","type":3,"size":5,"data":"A*AA"}]})", ""},
      {"blob size 0", R"({"field_list":[{"key":"b","type":3,"size":0,"data":"AAEC"}]})", "b=3:0:"},
      {"blob size a multiple of 4 takes its last group",
       R"({"field_list":[{"key":"b","type":3,"size":8,"data":"AAECAwQF"}]})", "b=3:6:000102030405"},
      {"blob size 7 takes one group", R"({"field_list":[{"key":"b","type":3,"size":7,"data":"AAECAwQF"}]})",
       "b=3:3:000102"},
      {"blob size above 4 GiB reads the whole text",
       R"({"field_list":[{"key":"b","type":3,"size":4294967301,"data":"AAECAwQF"}]})", "b=3:6:000102030405"},
      {"text size beyond any record skipped",
       R"({"field_list":[{"key":"t","type":2,"size":4294967295,"data":"ab"}]})", ""},
      {"text size above 1 MiB skipped", R"({"field_list":[{"key":"t","type":2,"size":1048577,"data":"ab"}]})", ""},
      {"non-array field list", R"({"field_list":{"key":"t"}})", ""},
      {"non-object element", R"({"field_list":[1,"x",{"key":"n","type":0,"size":8,"data":-1}]})",
       "n=0:8:18446744073709551615"},
  };
  for (const Case& c : cases) {
    Metadata m;
    // Every document has to be accepted as a whole. A field that cannot be used is left out and
    // does not make the call fail.
    ASSERT_EQ(deserializeText(c.json, m), 0) << c.name;
    std::string got;
    for (int32_t i = 0; i < m.getFieldCount(); ++i) {
      std::string k;
      Value v;
      ASSERT_EQ(m.getField(i, k, v), 0);
      if (!got.empty()) got += ";";
      // Builds key=type:size: and then the value, in the form of the expected column.
      got += k + "=" + std::to_string(v.m_type) + ":" + std::to_string(v.m_size) + ":";
      const unsigned char* p = static_cast<const unsigned char*>(v.m_data.p);
      char hexbuf[4];
      // Only text and blob, types 2 and 3, have bytes to walk through. For the other types the
      // pointer is formed but not used.
      for (int32_t j = 0; v.m_type >= 2 && j < v.m_size; ++j) {
        if (v.m_type == 3) {
          std::snprintf(hexbuf, sizeof hexbuf, "%02x", p[j]);
          got += hexbuf;
        } else {
          // A zero byte is written as the two characters \0, so that the zero filling of a short
          // text becomes visible.
          got += p[j] == 0 ? std::string("\\0") : std::string(1, static_cast<char>(p[j]));
        }
      }
      // Numbers are shown as unsigned, which is why -1 in the document is expected as
      // 18446744073709551615.
      if (v.m_type == 0) got += std::to_string(v.m_data.u);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The document read and written by Python's json: it checks the members, then writes the
// document again in its own form, which must read back to the same record.
TEST(MetadataJson, AgainstPythonJson) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const Metadata m = sampleRecord();
  // An array and not a pointer to a literal, because mkstemp writes the final name over the six X
  // characters.
  char path[] = "/tmp/oxa_metadata_json_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = serializeText(m);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Python checks each member that differs between number and text forms, including that 0.5625
  // arrives as a float. It then prints the document indented and with non-ASCII characters
  // escaped, so the text read back differs from the one written.
  const std::string script =
      "import json,sys,base64\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "assert d['parserId']==4294967295 and d['mimeType']==0x20001 and d['promoterFormatVersion']==0xfffffffe\n"
      "f={x['key']:x for x in d['field_list']}\n"
      "assert [x['key'] for x in d['field_list']]==['title','size','width','ratio','blob','empty']\n"
      "assert f['title']['data']=='Ein \"Titel\" \\u00e4 \\\\ /' and f['title']['size']==18\n"
      "assert f['size']['data']==-9223372036854775807 and f['size']['type']==0\n"
      "assert f['ratio']['data']==0.5625 and isinstance(f['ratio']['data'],float)\n"
      "assert base64.b64decode(f['blob']['data'])==bytes([0,255,16,0,127]) and f['blob']['size']==9\n"
      "sys.stdout.write(json.dumps(d,indent=1,ensure_ascii=True))\n";
  // The script is passed to the shell inside single quotes. Each single quote in it becomes '\'':
  // close the quotes, add an escaped quote, open them again. The file name follows as the script's
  // first argument.
  const std::string command = "/usr/bin/python3 -c '" + [&] {
    std::string s;
    for (char ch : script) s += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return s;
  }() + "' " + path;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string again;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) again.append(buf, n);
  // A failed Python assertion ends the script with a non-zero status, which arrives here. The
  // output has been read to its end before, so the script cannot block on a full pipe.
  EXPECT_EQ(::pclose(p), 0) << again;
  ::unlink(path);
  Metadata back;
  ASSERT_EQ(deserializeText(again, back), 0) << again;
  EXPECT_EQ(back.parserId, 0xffffffffu);
  EXPECT_EQ(back.promoterFormatVersion, 0xfffffffeu);
  expectSameFields(m, back);
}

// ---- the parser registry ----

struct FakeParser {
  // Atomic because several threads may be inside the same parser at once.
  std::atomic<int> inits{0};
  std::atomic<int> finis{0};
  std::atomic<int> reads{0};
  // Runs inside finalize(), while the parser is being unloaded; its result is finalize's.
  std::function<int32_t()> onFinalize;
};
// One entry for each parser number. They outlive the single test, so the fixture resets them
// before each one.
FakeParser g_parsers[3];

// Builds the operation table for entry N. Each parser leaves a trace of which one was used: the
// field "parser" holds N and the thumbnail is 100 + N wide, so a test can tell two parsers for the
// same extension apart.
template <int N>
mrw::ParserInterface interfaceOf() {
  mrw::ParserInterface p;
  p.initialize = [] { return ++g_parsers[N].inits, int32_t(0); };
  // The call is counted before the hook runs, so a finalize that fails is counted too.
  p.finalize = [] {
    ++g_parsers[N].finis;
    return g_parsers[N].onFinalize ? g_parsers[N].onFinalize() : int32_t(0);
  };
  p.readMetadata = [](const char*, const Metadata&, Metadata& out) {
    ++g_parsers[N].reads;
    out.mimeType = N == 2 ? 0x4000b : 0x20001;
    out.setField("title", Value::Text("t", 1));
    out.setField("parser", Value::Number(N));
    out.setField("width", Value::Number(640));
    return int32_t(0);
  };
  // Accepts exactly one field. A write that succeeds therefore shows that the other fields were
  // filtered out before the parser was called.
  p.writeMetadata = [](const char*, const Metadata& m) { return m.getFieldCount() == 1 ? int32_t(0) : int32_t(-5); };
  p.extractThumbnail = [](const char*, mrw::Thumbnail& t) {
    t.width = 100 + N;
    return int32_t(0);
  };
  return p;
}

mrw::ParserInfo info(uint32_t id, std::vector<mrw::SupportedExtension> ext, std::vector<uint32_t> storages,
                     uint32_t flags = 0) {
  mrw::ParserInfo i;
  i.parserId = id;
  i.name = "parser" + std::to_string(id);
  // One media type for each extension, in the same order and without removing duplicates.
  for (const auto& e : ext) i.mimeTypes.push_back(e.mimeType);
  i.extensions = std::move(ext);
  i.storageTypes = std::move(storages);
  i.flags = flags;
  // Set so that a test can show that the registry does not hand this text out again.
  i.note = "not copied";
  return i;
}

class Registry : public ::testing::Test {
 protected:
  // The hook is cleared along with the counters, since one left by an earlier test could refer to
  // variables that no longer exist.
  void SetUp() override {
    for (auto& p : g_parsers) {
      p.inits = p.finis = p.reads = 0;
      p.onFinalize = nullptr;
    }
    ASSERT_EQ(mrw::initialize(), 0);
  }
  void TearDown() override { EXPECT_EQ(mrw::finalize(), 0); }

  // Parsers 0 and 1 both read jpg from the hard disk; 2 reads mp4 on both storages and
  // serves several users at once.
  void registerAll() {
    // The order counts: parsers 0 and 1 both offer jpg, and the one registered first is chosen.
    // Descriptions come before the operation tables, because a table for an unknown id is accepted
    // but attached to nothing.
    mrw::ParserInfoArray a = {info(0, {{"jpg", 0x20001}}, {1}), info(1, {{"jpg", 0x20001}, {"JPG", 0x20001}}, {1}),
                              info(2, {{"mp4", 0x4000b}}, {1, 2}, mrw::kParserShared)};
    ASSERT_EQ(mrw::registerParserInfo(a), 0);
    ASSERT_EQ(mrw::registerParserInterface(0, interfaceOf<0>()), 0);
    ASSERT_EQ(mrw::registerParserInterface(1, interfaceOf<1>()), 0);
    ASSERT_EQ(mrw::registerParserInterface(2, interfaceOf<2>()), 0);
  }
};

// Does not use the fixture, since that would have initialized the library already. All requests
// are refused with kNotReady, while finalize succeeds even when there is nothing to take down.
TEST(RegistryLifecycle, BeforeInitialize) {
  Metadata req, out;
  mrw::MimeTypeArray types;
  mrw::ParserInfoArray list;
  mrw::Thumbnail thumb;
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", req, 0, out), rc::kNotReady);
  EXPECT_EQ(mrw::writeMetadata("/app/a.jpg", req, 0), rc::kNotReady);
  EXPECT_EQ(mrw::extractThumbnail("/app/a.jpg", 0, thumb), rc::kNotReady);
  EXPECT_EQ(mrw::getMimeType("/app/a.jpg", types), rc::kNotReady);
  EXPECT_EQ(mrw::registerParserInfo(list), rc::kNotReady);
  EXPECT_EQ(mrw::unregisterParserInfo(), rc::kNotReady);
  EXPECT_EQ(mrw::getParserInfoList(list), rc::kNotReady);
  EXPECT_EQ(mrw::finalize(), 0);
  ASSERT_EQ(mrw::initialize(), 0);
  mrw::ParserManager* first = mrw::g_parserManager;
  // A second initialize keeps the existing manager and does not count: the single finalize below
  // removes it.
  EXPECT_EQ(mrw::initialize(), 0);
  EXPECT_EQ(mrw::g_parserManager, first);
  EXPECT_EQ(mrw::finalize(), 0);
  EXPECT_EQ(mrw::g_parserManager, nullptr);
  EXPECT_EQ(mrw::g_storageManager, nullptr);
}

TEST_F(Registry, NoParserRegistered) {
  Metadata req, out, in;
  in.setField("title", Value::Text("x", 1));
  // Writing needs a media type for the extension and fails with its own code when there is none,
  // whereas reading reports that no parser was found. Without an extension both give kNotFound.
  EXPECT_EQ(mrw::writeMetadata("/app/x.jpg", in, 0), rc::kNoMimeType);
  EXPECT_EQ(mrw::readMetadata("/app/x.jpg", req, 0, out), rc::kNotFound);
  EXPECT_EQ(mrw::writeMetadata("/app/noextension", in, 0), rc::kNotFound);
  EXPECT_EQ(mrw::readMetadata("/app/noextension", req, 0, out), rc::kNotFound);
  mrw::MimeTypeArray types;
  EXPECT_EQ(mrw::readMetadata(nullptr, req, 0, out), rc::kNotFound);
  EXPECT_EQ(mrw::getMimeType(nullptr, types), rc::kNotFound);
}

TEST_F(Registry, RegistrationRules) {
  registerAll();
  mrw::ParserInfoArray again = {info(9, {{"png", 1}}, {1})};
  // A second set is refused as a whole while one is registered, so the list below still has three
  // entries. It has to be unregistered first.
  EXPECT_EQ(mrw::registerParserInfo(again), rc::kAlreadySetUp);
  mrw::ParserInfoArray list;
  ASSERT_EQ(mrw::getParserInfoList(list), 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "parser1");
  EXPECT_TRUE(list[1].note.empty());
  // The list describes the parsers without exposing their operation tables, although registerAll
  // has attached one to each.
  EXPECT_EQ(list[1].parserInterface, nullptr);
  // Succeeds although no parser has this id, so the result does not tell whether the table was
  // attached.
  EXPECT_EQ(mrw::registerParserInterface(77, interfaceOf<0>()), 0);  // no such description
  ASSERT_EQ(mrw::unregisterParserInfo(), 0);
  EXPECT_EQ(mrw::getParserInfoList(list), rc::kNotReady);
  Metadata req, out;
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", req, 0, out), rc::kNotFound);
}

TEST_F(Registry, MimeTypesAndStorages) {
  registerAll();
  // The media types are collected from every parser that lists the extension and serves the
  // storage, so jpg appears twice. Extensions are compared with their case: "JPG" belongs to
  // parser 1 alone. A known extension on the wrong storage succeeds with an empty list, while a
  // path without a dot is an error.
  struct Case {
    const char* path;
    int32_t result;
    mrw::MimeTypeArray types;
  } cases[] = {
      {"/app/a.jpg", 0, {0x20001, 0x20001}},  // both hard-disk parsers list jpg
      {"/app/a.JPG", 0, {0x20001}},
      {"/hostapp/a.mp4", 0, {0x4000b}},
      {"/hostappx/a.mp4", 0, {0x4000b}},  // prefix comparison only: the host storage
      {"/hostapp/a.jpg", 0, {}},          // no jpg parser serves the host
      {"/user/a.jpg", 0, {0x20001, 0x20001}},  // any other path: the hard disk
      {"/app/a.b/c", 0, {}},              // extension "b/c"
      {"/app/a.", 0, {}},
      {"/app/none", rc::kNotFound, {}},
  };
  for (const Case& c : cases) {
    // The 99 has to be gone in every case, which shows that the output is cleared even when the
    // call fails.
    mrw::MimeTypeArray types = {99};
    EXPECT_EQ(mrw::getMimeType(c.path, types), c.result) << c.path;
    EXPECT_EQ(types, c.types) << c.path;
  }
  std::string ext;
  ASSERT_EQ(mrw::extractExtension("/app/a.b/c", ext), 0);
  EXPECT_EQ(ext, "b/c");
}

TEST_F(Registry, ParserChoice) {
  registerAll();
  // 0xffffffff leaves a choice open. A given id decides, even against the extension, as a.png with
  // id 2 shows. Otherwise a given media type decides, and the extension counts when both are open.
  // There is no falling back: an unknown id or media type fails although jpg itself would have
  // found a parser.
  struct Case {
    const char* name;
    const char* path;
    uint32_t parserId;
    uint32_t mimeType;
    int32_t result;
    uint64_t parser;  // which parser read (field "parser")
  } cases[] = {
      {"by extension: the first registered", "/app/a.jpg", 0xffffffff, 0xffffffff, 0, 0},
      {"by extension, case kept", "/app/a.JPG", 0xffffffff, 0xffffffff, 0, 1},
      {"by id", "/app/a.jpg", 1, 0xffffffff, 0, 1},
      {"by id over the extension", "/app/a.png", 2, 0xffffffff, 0, 2},
      {"by media type", "/app/a.xyz", 0xffffffff, 0x4000b, 0, 2},
      {"id of a parser not serving the storage", "/hostapp/a.jpg", 0, 0xffffffff, rc::kNotFound, 0},
      {"unknown id", "/app/a.jpg", 42, 0xffffffff, rc::kNotFound, 0},
      {"unknown media type", "/app/a.jpg", 0xffffffff, 0x30000, rc::kNotFound, 0},
      {"unregistered extension", "/app/a.png", 0xffffffff, 0xffffffff, rc::kNotFound, 0},
      {"empty extension", "/app/a.", 0xffffffff, 0xffffffff, rc::kNotFound, 0},
  };
  for (const Case& c : cases) {
    Metadata req, out;
    req.parserId = c.parserId;
    req.mimeType = c.mimeType;
    // A path without a known extension still needs one for the media type step.
    ASSERT_EQ(mrw::readMetadata(c.path, req, 0, out), c.result) << c.name;
    // A failed read has no "parser" field to look at.
    if (c.result != 0) continue;
    Value v;
    ASSERT_EQ(out.getValue("parser", v), 0) << c.name;
    EXPECT_EQ(v.m_data.u, c.parser) << c.name;
    EXPECT_NE(out.mimeType, 0xffffffffu);
  }
  // Only the requested fields are kept.
  Metadata req, out;
  // The fake parser returns three fields whatever was asked for, so the registry has to remove
  // title and parser afterwards.
  req.setField("width");
  ASSERT_EQ(mrw::readMetadata("/app/a.jpg", req, 0, out), 0);
  EXPECT_EQ(keysOf(out), std::vector<std::string>{"width"});
  // Writing hands the parser only what the media type's write list accepts.
  Metadata in, rejected;
  in.setField("title", Value::Text("x", 1));
  in.setField("width", Value::Number(1));
  // The title passes the JPEG write list and the width does not, so the parser gets one field and
  // reports success. The caller learns of the rest through the rejected record.
  EXPECT_EQ(mrw::writeMetadata("/app/a.jpg", in, 0, &rejected), 0);
  EXPECT_EQ(keysOf(rejected), std::vector<std::string>{"width"});
  mrw::Thumbnail thumb;
  // The capital extension leads to parser 1, hence the width of 100 + 1.
  ASSERT_EQ(mrw::extractThumbnail("/app/a.JPG", 0, thumb), 0);
  EXPECT_EQ(thumb.width, 101u);
}

TEST_F(Registry, OneLoadedParser) {
  registerAll();
  mrw::ParserManager* pm = mrw::g_parserManager;
  // Every request loads its parser and every release unloads it again.
  Metadata req, out;
  ASSERT_EQ(mrw::readMetadata("/app/a.jpg", req, 0, out), 0);
  ASSERT_EQ(mrw::readMetadata("/app/a.JPG", req, 0, out), 0);
  EXPECT_EQ(g_parsers[0].inits, 1);
  EXPECT_EQ(g_parsers[0].finis, 1);
  EXPECT_EQ(g_parsers[1].inits, 1);
  EXPECT_EQ(pm->loadedList()->getNum(), 0);

  // A held parser keeps others out: B is refused without being loaded.
  ASSERT_EQ(pm->requestParser(0, 0), 0);
  // Refused at once although this request did not ask for no waiting: a different parser in use is
  // no reason to wait.
  EXPECT_EQ(pm->requestParser(1, 0), rc::kBusy);
  EXPECT_EQ(g_parsers[1].inits, 1);
  // A no-wait request for the held exclusive parser is refused, the count unchanged.
  EXPECT_EQ(pm->requestParser(0, mrw::kModeNoWait), rc::kBusy);
  EXPECT_EQ(pm->loadedList()->useCount(0), 1);
  EXPECT_EQ(pm->releaseParser(0), 0);
  // -1 means the parser is not in the list at all, whereas 0 would mean loaded without users.
  EXPECT_EQ(pm->loadedList()->useCount(0), -1);  // idle and unloaded
  // One unload from the first read and one from the release just above.
  EXPECT_EQ(g_parsers[0].finis, 2);

  // A parser without an operation table cannot be loaded.
  EXPECT_EQ(mrw::unregisterParserInfo(), 0);
  // Starts over with an empty registry, so that a parser can be registered without a table. The
  // registry is initialized again right after, and TearDown takes that one down.
  mrw::finalize();
  ASSERT_EQ(mrw::initialize(), 0);
  mrw::ParserInfoArray bare = {info(5, {{"jpg", 0x20001}}, {1})};
  ASSERT_EQ(mrw::registerParserInfo(bare), 0);
  // The parser is found this time but cannot be started, so the code differs from the kNotFound of
  // an unregistered extension.
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", req, 0, out), rc::kNotReady);
}

TEST_F(Registry, TwoUsersOfAnExclusiveParser) {
  registerAll();
  mrw::ParserManager* pm = mrw::g_parserManager;
  ASSERT_EQ(pm->requestParser(0, 0), 0);
  std::atomic<bool> got{false};
  // This request has to wait, as the main thread holds the parser and it is exclusive. It returns
  // once the main thread has released it.
  std::thread second([&] {
    EXPECT_EQ(pm->requestParser(0, 0), 0);
    got = true;
    EXPECT_EQ(pm->releaseParser(0), 0);
  });
  // The second user is counted before it waits.
  while (pm->loadedList()->useCount(0) != 2) std::this_thread::yield();
  // Holds regardless of timing: the main thread still has the parser, so the second request cannot
  // have returned.
  EXPECT_FALSE(got.load());
  // Releasing while the other user still holds the parser is a plain release.
  EXPECT_EQ(pm->releaseParser(0), 0);
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pm->loadedList()->getNum(), 0);
  // The parser went from one user to the next without being unloaded, because the waiting user was
  // already counted when the first one released it.
  EXPECT_EQ(g_parsers[0].inits, 1);
  EXPECT_EQ(g_parsers[0].finis, 1);
}

TEST_F(Registry, SharedParserServesSeveralUsers) {
  registerAll();
  mrw::ParserManager* pm = mrw::g_parserManager;
  ASSERT_EQ(pm->requestParser(2, 0), 0);
  // Sharing lets a second user in without waiting, so the no-wait mode is not refused here as it
  // is for an exclusive parser.
  ASSERT_EQ(pm->requestParser(2, mrw::kModeNoWait), 0);
  EXPECT_EQ(pm->loadedList()->useCount(2), 2);
  EXPECT_EQ(pm->releaseParser(2), 0);
  EXPECT_EQ(pm->releaseParser(2), 0);
  EXPECT_EQ(pm->loadedList()->getNum(), 0);
  // Concurrent reads through both storages, all served by the shared parser.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Metadata req, out;
        // Parser 2 serves both storages, so threads with different paths meet in the same parser.
        const char* path = t % 2 == 0 ? "/app/a.mp4" : "/hostapp/b.mp4";
        if (mrw::readMetadata(path, req, 0, out) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 50 reads each.
  EXPECT_EQ(g_parsers[2].reads, 200);
}

// A parser that its last user's release is unloading is not handed to a user coming
// meanwhile (that user would hold a finalised parser whose entry is then removed), whether
// the parser is shared or exclusive and whether the request may wait.
TEST_F(Registry, AParserBeingUnloadedIsNotHandedOut) {
  registerAll();
  mrw::ParserManager* pm = mrw::g_parserManager;
  const struct {
    uint32_t parserId;
    int32_t mode;
  } cases[] = {{2, 0}, {2, mrw::kModeNoWait}, {0, 0}, {0, mrw::kModeNoWait}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "parser " << c.parserId << " mode " << c.mode);
    FakeParser& parser = g_parsers[c.parserId];
    const int finisBefore = parser.finis;
    ASSERT_EQ(pm->requestParser(c.parserId, 0), 0);
    // Neither success nor the expected error, so a hook that did not run would be noticed.
    int32_t during = 1;
    parser.onFinalize = [&] {
      // Runs on the same thread inside releaseParser, which places the request exactly in the
      // middle of the unloading without depending on timing. It asks the loaded list directly and
      // so does not start a new load.
      during = pm->loadedList()->acquireParser(c.parserId, c.mode, nullptr);
      return int32_t(0);
    };
    EXPECT_EQ(pm->releaseParser(c.parserId), 0);
    // The hook refers to local variables of this pass and has to be removed before they go out of
    // scope.
    parser.onFinalize = nullptr;
    EXPECT_EQ(during, rc::kNotFound);
    EXPECT_EQ(parser.finis, finisBefore + 1);
    EXPECT_EQ(pm->loadedList()->getNum(), 0);
  }
  // The next request loads the parser anew.
  Metadata req, out;
  EXPECT_EQ(mrw::readMetadata("/hostapp/b.mp4", req, 0, out), 0);
  // Two of the four cases loaded parser 2, and this read loaded it a third time.
  EXPECT_EQ(g_parsers[2].inits, 3);
  EXPECT_EQ(g_parsers[2].reads, 1);
}

// A parser whose finalize() fails stays loaded and is handed out again.
TEST_F(Registry, AParserThatFailsToUnloadIsHandedOutAgain) {
  registerAll();
  mrw::ParserManager* pm = mrw::g_parserManager;
  ASSERT_EQ(pm->requestParser(2, 0), 0);
  g_parsers[2].onFinalize = [] { return int32_t(-7); };
  // The parser's own error reaches the caller of the release. The user is gone all the same: the
  // count drops to 0 while the entry stays in the list.
  EXPECT_EQ(pm->releaseParser(2), -7);
  g_parsers[2].onFinalize = nullptr;
  EXPECT_EQ(pm->loadedList()->getNum(), 1);
  EXPECT_EQ(pm->loadedList()->useCount(2), 0);
  ASSERT_EQ(pm->requestParser(2, mrw::kModeNoWait), 0);
  EXPECT_EQ(pm->loadedList()->useCount(2), 1);
  // Still one: the parser was never taken down, so it is handed out without another initialize.
  EXPECT_EQ(g_parsers[2].inits, 1);
  EXPECT_EQ(pm->releaseParser(2), 0);
  EXPECT_EQ(pm->loadedList()->getNum(), 0);
  // The failed attempt and the successful one.
  EXPECT_EQ(g_parsers[2].finis, 2);
}

// A dump writes one line a field, in field order, nothing for a record without fields.
TEST(MetadataLog, DumpWritesOneLineAField) {
  static const unsigned char blob[2] = {1, 2};
  Metadata m;
  m.setField("width", Value::Number(1920));
  m.setField("title", Value::Text("Holiday", 7));
  m.setField("ratio", Value::Real(0.5));
  m.setField("thumb", Value::Blob(blob, 2));
  Metadata none;
  // Takes over the output of the process from here on, so the records are filled beforehand.
  host::OutputCapture out(STDOUT_FILENO);
  m.dumpValue();
  none.dumpValue();
  // The capture works on the file descriptor, so text still waiting in the stdio buffer has to be
  // flushed before it is read.
  std::fflush(stdout);
  // Each line ends with a blank before the line break. A blob is shown by the word "blob" and not
  // by its bytes.
  EXPECT_EQ(out.contents(), "key=width, value=1920 \nkey=title, value=Holiday \nkey=ratio, value=0.5 \n"
                            "key=thumb, value=blob \n");
}

TEST(MetadataLog, TwoLinesPerFailure) {
  host::OutputCapture out(STDOUT_FILENO);
  std::string s;
  EXPECT_EQ(tejMediaType::getString(0x1234, s), tejMediaType::result::kUnsupported);
  std::fflush(stdout);
  const std::string text = out.contents();
  // The part between the parentheses is not compared. The message follows on a second, indented
  // line, with the id padded to eight hex digits: 0x1234 becomes 0x00001234.
  EXPECT_NE(text.find("ERROR MetadataReaderWriter("), std::string::npos) << text;
  EXPECT_NE(text.find("):\n\tmimeType(0x00001234) is unsupported.\n"), std::string::npos) << text;
}

}  // namespace
