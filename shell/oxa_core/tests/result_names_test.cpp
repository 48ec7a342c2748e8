// The shell's result list: its constants keep their values and its lookup names each of
// them, and no other code.
#include <gtest/gtest.h>

#include <cstdint>

#include "net/net_errors.h"
#include "oxa_core/shell_errors.h"

namespace {

TEST(ShellResultNames, NamesEveryCodeOfTheList) {
  struct Case {
    int32_t code;
    uint32_t value;
    const char* name;
  };
  const Case cases[] = {
      {TEJ_NET_CTL_ERROR_LISTENER_TAKEN, 0x80412103u, "LISTENER_TAKEN"},
      {TEJ_NET_CTL_ERROR_NO_LISTENER, 0x80412104u, "NO_LISTENER"},
      {TEJ_NET_CTL_ERROR_DISCONNECTED_OXA, 0x8041210eu, "DISCONNECTED_OXA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
    const char* name = oxa::results::shell(c.code);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(ShellResultNames, AnswersNullForCodesNotInTheList) {
  // Success, a neighbour of the bridge's codes, and a code of the connection controller
  // itself (the net library names it, the shell does not).
  for (int32_t code : {0, static_cast<int32_t>(0x80412105u), TEJ_NET_CTL_ERROR_NULL, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(oxa::results::shell(code), nullptr);
  }
}

}  // namespace
