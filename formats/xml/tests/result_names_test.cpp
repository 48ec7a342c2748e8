// Names of the XML codes: the library and the engine share numbers with different
// meanings, and a shared value prints with the library's.
#include <gtest/gtest.h>

#include "xml/tej_xml.h"

namespace {

const char* nameOf(uint32_t code) { return oxa::results::xml(int32_t(code)); }

// The library's and the engine's lists share numbers with different meanings: a shared
// number prints with both, the library's first.
TEST(XmlResultNames, SharedValuesNameBothMeanings) {
  struct Case {
    uint32_t code;
    const char* name;  // nullptr: no name
  } cases[] = {
      {0x8085000A, "TAG_MISMATCH_OR_UNEXPECTED_END"},
      {0x80850000, "UNKNOWN_OR_NO_MEMORY"},
      {0x80850001, "NO_MEMORY"},  // the engine keeps the number free
      {0x80850002, "NOT_INITIALIZED_OR_INVALID_ARGUMENT"},
      {0x00850001, "MORE_INPUT_OR_POOL_EXPANDED"},
      {0x80850205, "TOO_MANY_ATTRIBUTES_OR_NODE_NOT_FOUND"},
      {0x80850210, "TOO_LONG"},            // engine only
      {0x80850502, "BAD_DECIMAL"},         // engine only
      {0x00850000, "ALREADY_INITIALIZED"}, // engine only
      {0x80851000, "SAX_NO_MEMORY"},  // the facade's failure base has the same value
      {0x80851101, "SAX_CALLBACK_FAILED"},
      {0x8085002B, nullptr},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = nameOf(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << std::hex << c.code << " " << got;
    } else {
      ASSERT_NE(got, nullptr) << std::hex << c.code;
      EXPECT_STREQ(got, c.name) << std::hex << c.code;
    }
  }
}

}  // namespace
