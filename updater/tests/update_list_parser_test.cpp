// The update-list reader: generated lists read whole and in pieces, each structural
// fault with its code, image URLs and sizes, and the version text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "counting_allocator.h"
#include "list_builder.h"
#include "updater/result.h"
#include "updater/update_list_parser.h"
#include "xml/kvro_result.h"
#include "yra/yra_heap.h"
#include "yra/yra_xml.h"

namespace {

using namespace tej::Updater::Checker;
namespace result = tej::Updater::result;
using updater_test::buildList;
using updater_test::ListParams;

struct Records {
  SystemXub system;
  SystemExXub systemEx;
  RecoveryXub recovery;
  ForceUpdate force;
};

// Parses text in pieces of the given size (0: whole) and returns the first failure.
int32_t parse(const std::string& text, Records& rec, size_t piece = 0, const std::string& region = "jp") {
  UpdateListParser parser;
  int32_t r = parser.Initialize(&rec.system, &rec.systemEx, &rec.recovery, &rec.force, region);
  if (r != 0) return r;
  if (piece == 0) piece = text.size() == 0 ? 1 : text.size();
  size_t pos = 0;
  do {
    size_t n = std::min(piece, text.size() - pos);
    r = parser.Parser(text.data() + pos, uint32_t(n), pos + n == text.size());
    pos += n;
  } while (r == 0 && pos < text.size());
  int32_t fin = parser.Finalize();
  return r != 0 ? r : fin;
}

// Everything the records hold, as one comparable text.
std::string describe(const Records& rec) {
  std::string d;
  auto xub = [&](const char* name, const BaseXub& x) {
    d += std::string(name) + " v=" + std::to_string(x.version());
    for (const UpdateData& e : x.entries()) {
      int32_t type = -1;
      uint64_t size = 0;
      std::string url;
      e.GetUpdateType(&type);
      e.GetSize(&size);
      e.GetUrl(&url);
      d += " [" + std::to_string(type) + "," + std::to_string(size) + "," + url + "]";
    }
    d += ";";
  };
  xub("sys", rec.system);
  d += "label=" + rec.system.label.text + ";";
  xub("ext", rec.systemEx);
  d += "extid=" + rec.systemEx.productId.text + " extlabel=" + rec.systemEx.label.text + ";";
  xub("rec", rec.recovery);
  d += "rec=" + rec.recovery.recoveryType.text + "," + rec.recovery.preinstVersion.text + "," +
       rec.recovery.systemLabel.text + "," + rec.recovery.systemExVersion.text + "," +
       rec.recovery.systemExLabel.text + "," + rec.recovery.systemExProductId.text + ";";
  d += "force=" + std::to_string(rec.force.systemA()) + "," + std::to_string(rec.force.systemB()) + "," +
       std::to_string(rec.force.systemExC()) + "," + std::to_string(rec.force.systemExD());
  for (const TitleRequiredVersion& p : rec.force.products())
    d += " " + p.productId + ":" + std::to_string(p.level3Version) + ":" + std::to_string(p.level4Version);
  return d;
}

TEST(UpdateListParser, GeneratedListFillsEveryRecord) {
  Records rec;
  ASSERT_EQ(parse(buildList(ListParams{}), rec), 0);
  ASSERT_EQ(rec.system.entries().size(), 1u);
  EXPECT_EQ(rec.system.version(), 0x05050000u);
  EXPECT_EQ(rec.system.label.text, "5.05");
  std::string url;
  uint64_t size = 0;
  int32_t type = 0;
  ASSERT_EQ(rec.system.entries()[0].GetUrl(&url), 0);
  EXPECT_EQ(url, "http://pkg.example/zuk.xub");  // joined across the entity, blanks stripped
  rec.system.entries()[0].GetSize(&size);
  EXPECT_EQ(size, 12345u);
  rec.system.entries()[0].GetUpdateType(&type);
  EXPECT_EQ(type, UpdateData::kTypeFull);

  ASSERT_EQ(rec.systemEx.entries().size(), 1u);
  rec.systemEx.entries()[0].GetUpdateType(&type);
  EXPECT_EQ(type, UpdateData::kTypePatch);
  EXPECT_EQ(rec.systemEx.productId.text, "EXT-PROD");
  EXPECT_EQ(rec.systemEx.version(), 0x01020000u);

  ASSERT_EQ(rec.recovery.entries().size(), 1u);
  rec.recovery.entries()[0].GetUpdateType(&type);
  EXPECT_EQ(type, UpdateData::kTypeRecovery);
  EXPECT_EQ(rec.recovery.version(), 0x04500000u);
  EXPECT_EQ(rec.recovery.systemLabel.text, "4.50");
  EXPECT_EQ(rec.recovery.systemExProductId.text, "REC-EXT");
  EXPECT_EQ(rec.recovery.preinstVersion.text, "01.00");

  EXPECT_EQ(rec.force.systemA(), 0x03000000u);
  EXPECT_EQ(rec.force.systemB(), 0x04000000u);
  ASSERT_EQ(rec.force.products().size(), 2u);
  EXPECT_EQ(rec.force.products()[0].productId, "CUSA00001");
  EXPECT_EQ(rec.force.products()[0].level3Version, 0x04000000u);
  EXPECT_EQ(rec.force.products()[1].level4Version, 0x06000000u);
}

TEST(UpdateListParser, PiecesOfAnySizeGiveTheSameRecords) {
  ListParams variants[3];
  variants[1].region = "us";
  variants[1].otherRegionsBefore = {"jp", "eu"};
  variants[1].withRecovery = false;
  variants[2].updateType = "patch";
  variants[2].withForce = false;
  variants[2].systemLabel = "";
  variants[2].systemImage = {"https://cdn.example/a/b/c.xub", "3000000000"};
  for (const ListParams& params : variants) {
    std::string text = buildList(params);
    Records whole;
    ASSERT_EQ(parse(text, whole, 0, params.region), 0);
    for (size_t piece : {1u, 7u, 512u}) {
      Records rec;
      EXPECT_EQ(parse(text, rec, piece, params.region), 0) << piece;
      EXPECT_EQ(describe(rec), describe(whole)) << "pieces of " << piece;
    }
  }
}

TEST(UpdateListParser, RegionSelectionAndLargeSizes) {
  ListParams params;
  params.systemLabel = "";  // the version text becomes the label
  params.systemImage.size = "2684354560";  // 2.5 GiB stays whole
  params.withForce = false;
  Records rec;
  ASSERT_EQ(parse(buildList(params), rec), 0);
  EXPECT_EQ(rec.system.label.text, "05.050.000");
  uint64_t size = 0;
  rec.system.entries()[0].GetSize(&size);
  EXPECT_EQ(size, 2684354560ull);
  EXPECT_EQ(rec.force.systemA(), 0u);
  EXPECT_TRUE(rec.force.products().empty());

  // A non-retail unit is matched by its numeric id only.
  Records none;
  EXPECT_EQ(parse(buildList(ListParams{}), none, 0, "257"), result::kNoRegionMatched);
}

TEST(UpdateListParser, FaultsGiveTheirCodes) {
  const std::string img = "<update_data><image size=\"1\">http://a/b</image></update_data>";
  auto in = [](const std::string& body) {
    return "<update_data_list><region id=\"jp\">" + body + "</region></update_data_list>";
  };
  struct Case {
    const char* name;
    std::string text;
    int32_t code;
  } cases[] = {
      {"wrong root", "<list><region id=\"jp\"/></list>", result::kNotUpdateList},
      {"no region matched", "<update_data_list><region id=\"us\"/></update_data_list>", result::kNoRegionMatched},
      {"region without id", "<update_data_list><region/></update_data_list>", result::kRegionWithoutId},
      {"bad update type", in("<system_xub version=\"1.0\"><update_data update_type=\"delta\"/></system_xub>"),
       result::kBadUpdateType},
      {"system without version", in("<system_xub label=\"x\">" + img + "</system_xub>"), result::kBadSystemXub},
      {"system with bad version", in("<system_xub version=\"5.x\">" + img + "</system_xub>"), result::kBadSystemXub},
      {"system ends before image", in("<system_xub version=\"1.0\"></system_xub>"), result::kPackageWithoutImage},
      {"update_data without image", in("<system_xub version=\"1.0\"><update_data/></system_xub>"),
       result::kPackageWithoutImage},
      {"system child before update_data",
       in("<system_xub version=\"1.0\"><note>" + img + "</note></system_xub>"), result::kUnexpectedChild},
      {"ext child other than update_data", in("<system_ex_xub id=\"a\" version=\"1.0\" label=\"l\"><x/></system_ex_xub>"),
       result::kUnexpectedChild},
      {"ext without label", in("<system_ex_xub id=\"a\" version=\"1.0\">" + img + "</system_ex_xub>"),
       result::kBadSystemExXub},
      {"force system without level1",
       in("<force_update><system level0_system_version=\"1.0\"/></force_update>"), result::kBadForceSystem},
      {"force system_ex without id",
       in("<force_update><system_ex level1_system_version=\"1.0\" level2_system_version=\"1.0\"/></force_update>"),
       result::kBadForceSystemEx},
      {"product requirement bad version",
       in("<force_update><system level0_system_version=\"1.0\" level1_system_version=\"1.0\">"
          "<product_requirement id=\"T\" level1_system_version=\"1.0\" level2_system_version=\"1.2x\"/>"
          "</system></force_update>"),
       result::kBadProductRequirement},
      {"preinstall without version", in("<recovery_xub><preinst_xub/></recovery_xub>"), result::kBadPreinstXub},
      {"recovery ext missing id", in("<recovery_xub><system_ex_xub version=\"1\" label=\"l\"/></recovery_xub>"),
       result::kBadSystemExXub},
      {"image size not a number",
       in("<system_xub version=\"1.0\"><update_data><image size=\"-5\">http://a/b</image></update_data></system_xub>"),
       result::kXubInvalid},
      {"image size beyond 64 bits",
       in("<system_xub version=\"1.0\"><update_data><image size=\"18446744073709551616\">u</image></update_data>"
          "</system_xub>"),
       result::kXubInvalid},
      {"URL of 1025 characters",
       in("<system_xub version=\"1.0\"><update_data><image>" + std::string(1025, 'a') +
          "</image></update_data></system_xub>"),
       result::kUrlTooLong},
  };
  for (const Case& c : cases) {
    for (size_t piece : {0u, 7u}) {
      Records rec;
      EXPECT_EQ(parse(c.text, rec, piece), c.code) << c.name << " in pieces of " << piece;
    }
  }
  // Not well-formed XML gives the engine's own failure.
  Records rec;
  int32_t r = parse("<update_data_list><region id=\"jp\">", rec);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, result::kNoRegionMatched);
}

// A hostile list: one tag with about 90,000 attributes in 1 MiB. It is refused at the
// 129th attribute, as it is read, so the XML engine (whose heap the transfer engine
// shares) takes a few allocations for it instead of all of them; nothing it took is kept
// once the parser ends.
TEST(UpdateListParser, HostileTagRefusedWhileRead) {
  std::string tag = "<update_data_list><region id=\"jp\"><system_xub";
  for (int i = 0; tag.size() < (1u << 20) - 64; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
  const std::string list = tag + "/></region></update_data_list>";
  xml_test::CountingAllocator counting;
  for (size_t piece : {size_t(0), size_t(4096)}) {
    SCOPED_TRACE(piece);
    const size_t allocationsBefore = counting.allocations;
    const size_t liveBefore = counting.live;
    Records rec;
    EXPECT_EQ(parse(list, rec, piece), kVResultToResult_t(kvro_code::kTooManyAttributes));
    EXPECT_LT(counting.allocations - allocationsBefore, 1000u);
    EXPECT_EQ(counting.live, liveBefore);
  }
  EXPECT_LT(counting.peak, size_t(512 * 1024));
  // A tag of 128 attributes is still read.
  std::string wide = "<update_data_list><region id=\"jp\"><system_xub version=\"1.0\"";
  for (int i = 1; i < 128; ++i) wide += " a" + std::to_string(i) + "=\"1\"";
  wide += "><update_data><image>http://a/b</image></update_data></system_xub></region></update_data_list>";
  Records rec;
  EXPECT_EQ(parse(wide, rec), 0);
}

// Resident bytes of the whole pages of [base, base + size).
size_t residentBytes(void* base, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(base) + size) & ~(page - 1);
  std::vector<unsigned char> in((to - from) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return SIZE_MAX;
  return page * static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }));
}

// Hostile lists of 1 MiB, read on the transfer engine's heap as the process reads them:
// once the reader ends, finished or failed, the heap's resident memory is back within
// 128 KiB of where it was.
TEST(UpdateListParser, HostileListsLeaveTheEngineHeapAsResidentAsBefore) {
  const bool ownHeap = yra::YraHeap::getSize() == 0;
  if (ownHeap) {
    ASSERT_GE(yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName), 0);
  }
  const bool ownXml = yra::YraXml::getInitializer() == nullptr;
  if (ownXml) yra::YraXml::init();
  void* base = nullptr;
  uint32_t size = 0;
  yra::YraHeap::getRange(&base, &size);
  ASSERT_NE(base, nullptr);
  // A heap made on memory that an earlier user left resident (the process's allocator
  // hands out such blocks once tests have made and freed heaps before) counts those
  // pages until its first release settles its free end: settle it, so that what the
  // lists add is measured from the heap's own state.
  yra::YraHeap::free(yra::YraHeap::malloc(64));

  const std::string open = "<update_data_list><region id=\"jp\">";
  std::string attributes = open + "<system_xub";
  for (int i = 1; i <= 127; ++i) attributes += " a" + std::to_string(i) + "=\"" + std::string(8192, 'v') + "\"";
  const std::string name = open + "<" + std::string(1 << 20, 'n');
  // Each text is read up to its end, held by the reader, and then ended or cut off.
  struct Case {
    const char* name;
    const std::string& text;
    std::string end;
  } cases[] = {
      {"127 attributes of 8 KiB, cut", attributes, ""},
      {"127 attributes of 8 KiB, ended", attributes, "></system_xub></region></update_data_list>"},
      {"element name of 1 MiB, cut", name, ""},
      {"element name of 1 MiB, ended", name, "/></region></update_data_list>"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.text.size(), size_t(4096)}) {
      SCOPED_TRACE(testing::Message() << c.name << " in pieces of " << piece);
      const size_t before = residentBytes(base, size);
      const uint32_t freeBefore = yra::YraHeap::getFreeSize();
      Records rec;
      UpdateListParser parser;
      ASSERT_EQ(parser.Initialize(&rec.system, &rec.systemEx, &rec.recovery, &rec.force, "jp"), 0);
      int32_t r = 0;
      for (size_t pos = 0; r == 0 && pos < c.text.size(); pos += piece) {
        r = parser.Parser(c.text.data() + pos, uint32_t(std::min(piece, c.text.size() - pos)), false);
      }
      if (r == 0) {
        // The reader holds the megabyte it was given on the engine's heap.
        EXPECT_GE(residentBytes(base, size), before + 900 * 1024);
        r = parser.Parser(c.end.data(), uint32_t(c.end.size()), true);
      }
      // Whatever the reader made of it (a cut text fails; an unknown element is skipped).
      parser.Finalize();
      EXPECT_EQ(yra::YraHeap::getFreeSize(), freeBefore);
      EXPECT_LE(residentBytes(base, size), before + 128 * 1024);
    }
  }
  if (ownXml) yra::YraXml::term();
  if (ownHeap) yra::YraHeap::term();
}

TEST(UpdateListParser, AcceptedOddities) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"recovery without image ends the list",
       "<update_data_list><region id=\"jp\"><recovery_xub><preinst_xub version=\"1\"/></recovery_xub></region>"
       "</update_data_list>"},
      {"URL of exactly 1024 characters",
       "<update_data_list><region id=\"jp\"><system_xub version=\"1.0\"><update_data><image>" +
           std::string(1024, 'a') + "</image></update_data></system_xub></region></update_data_list>"},
      {"second update_data is skipped",
       "<update_data_list><region id=\"jp\"><system_xub version=\"1.0\"><update_data><image>u</image></update_data>"
       "<update_data update_type=\"bogus\"><image>v</image></update_data></system_xub></region></update_data_list>"},
  };
  for (const Case& c : cases) {
    Records rec;
    EXPECT_EQ(parse(c.text, rec), 0) << c.name;
  }
}

TEST(UpdateListParser, InitializeTwiceAndUnusedParser) {
  Records rec;
  UpdateListParser parser;
  EXPECT_EQ(parser.GetResult(), result::kNoProcessor);
  EXPECT_EQ(parser.Parser("<a/>", 4, true), result::kNoProcessor);
  ASSERT_EQ(parser.Initialize(&rec.system, &rec.systemEx, &rec.recovery, &rec.force, "jp"), 0);
  EXPECT_EQ(parser.Initialize(&rec.system, &rec.systemEx, &rec.recovery, &rec.force, "jp"),
            result::kParserAlreadyInitialized);
  EXPECT_EQ(parser.Initialize(nullptr, &rec.systemEx, &rec.recovery, &rec.force, "jp"), result::kNoRecord);
  EXPECT_EQ(parser.Finalize(), 0);
  EXPECT_EQ(parser.Finalize(), 0);
}

// The version text form: each digit one nibble; a second part of fewer than three
// digits counts as three only when a third part follows it, the third part always; only
// the first 10 characters are read.
TEST(SystemVersion, TextForms) {
  struct Case {
    const char* text;
    int32_t rc;
    uint32_t value;
  } cases[] = {
      {"05.050.000", 0, 0x05050000},
      {"05.05.0", 0, 0x05050000},
      {"05.05", 0, 0x05005000},
      {"5", 0, 0x05000000},
      {"01.500.000", 0, 0x01500000},
      {"1.5.1", 0, 0x01500100},
      {"99.999.999", 0, 0x99999999},
      {"05.050.0001", 0, 0x05050000},   // the eleventh character is not read
      {"05.050.000abc", 0, 0x05050000},
      {"05.050.00x", -1, 0},            // but the tenth is
      {"1.2.3.4", -1, 0},
      {"5.a", -1, 0},
      {"5 .0", -1, 0},
      {"v5", -1, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(convertSystemVersion(c.text, std::char_traits<char>::length(c.text), &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(SystemVersion, TrimAndRegionTexts) {
  EXPECT_EQ(string_trim("  \r\n http://x \t\n", " \t\r\n"), "http://x");
  EXPECT_EQ(string_trim(" \n\t", " \t\r\n"), "");
  EXPECT_EQ(string_trim("", " "), "");
  bool known = true;
  EXPECT_STREQ(listRegionTextForCode(385, &known), "257");
  EXPECT_TRUE(known);
  EXPECT_STREQ(listRegionTextForCode(399, &known), "br");
  EXPECT_STREQ(listRegionTextForCode(397, &known), "jp");
  EXPECT_FALSE(known);
  EXPECT_STREQ(listRegionTextForCode(12, &known), "jp");
  EXPECT_FALSE(known);
}

}  // namespace
