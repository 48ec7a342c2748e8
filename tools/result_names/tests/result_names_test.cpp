#include "result_names/result_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using oxa::results::Lookup;

constexpr int32_t code(uint32_t value) { return static_cast<int32_t>(value); }

struct Case {
  int32_t code;
  Lookup first;
  const char* printed;
};

// One row of each library's lists, then the numbers no list has.
const Case kEveryLibrary[] = {
    {code(0x80020002u), nullptr, "0x80020002 (ENOENT)"},                          // platform: kernel
    {code(0x80b50004u), nullptr, "0x80b50004 (INVALID_ARGUMENT)"},                // platform: clock
    {code(0x80af0901u), nullptr, "0x80af0901 (JOB_ALREADY_QUEUED)"},              // kiv
    {code(0x80848101u), nullptr, "0x80848101 (SYNTAX)"},                          // json
    {code(0x80850000u), nullptr, "0x80850000 (UNKNOWN_OR_NO_MEMORY)"},             // xml
    {code(0x00850001u), nullptr, "0x00850001 (MORE_INPUT_OR_POOL_EXPANDED)"},      // xml, a positive status
    {code(0x80410102u), nullptr, "0x80410102 (NOENT)"},                           // net
    {code(0x8095f001u), nullptr, "0x8095f001 (NOT_INITIALIZED)"},                 // tls
    {code(0x80431021u), nullptr, "0x80431021 (BUSY)"},                            // http
    {code(0x809e0002u), nullptr, "0x809e0002 (NOT_IMPLEMENTED)"},                 // storage
    {code(0x80990019u), nullptr, "0x80990019 (TASK_NOT_FOUND)"},                  // zovi
    {code(0x80550004u), nullptr, "0x80550004 (UNKNOWN_PLATFORM)"},                // qzext
    {code(0x80550007u), nullptr, "0x80550007 (NO_SUCH_USER)"},                    // qzmanager
    {code(0x8055a005u), nullptr, "0x8055a005 (BAD_VALUE)"},                       // qzpush
    {code(0x80182201u), nullptr, "0x80182201 (URL_TOO_LONG)"},                    // updater
    {code(0x8041210eu), nullptr, "0x8041210e (DISCONNECTED_OXA)"},                // shell
    {code(0x8099ffffu), nullptr, "0x8099ffff"},                                   // no list has it
    {code(0xffffffffu), nullptr, "0xffffffff (OS_REFUSED)"},                      // zovi: the framework's -1
    {code(0xfffffffeu), nullptr, "0xfffffffe"},
    {0, nullptr, "0x00000000"},
    {0x1234, nullptr, "0x00001234"},  // a count or a size, not a code
};

// Numbers two libraries both name: the owner of the facility (the lower library) answers
// unless the tool names another library first; a first library without the number falls
// back to the fixed order.
const Case kShared[] = {
    {code(0x80550005u), nullptr, "0x80550005 (OUT_OF_MEMORY_OR_AUTH_TOKEN_TOO_LONG)"},
    {code(0x80550005u), oxa::results::qzext, "0x80550005 (OUT_OF_MEMORY_OR_AUTH_TOKEN_TOO_LONG)"},
    {code(0x80550005u), oxa::results::qzmanager, "0x80550005 (NO_MEMORY)"},
    {code(0x80550005u), oxa::results::qzpush, "0x80550005 (USER_LIST_MEMORY)"},
    {code(0x80559b00u), nullptr, "0x80559b00 (AUTH_TOKEN_HOST_NAME)"},
    {code(0x80559b00u), oxa::results::qzmanager, "0x80559b00 (UNSUPPORTED)"},
    {code(0x80550601u), oxa::results::updater, "0x80550601 (XML_INVALID_ARGUMENT)"},
    {code(0x80020009u), nullptr, "0x80020009 (EBADF)"},
    {code(0x80020009u), oxa::results::zovi, "0x80020009 (FILE_NOT_OPEN)"},
    {code(0x80990019u), oxa::results::updater, "0x80990019 (ZOVI_NO_SUCH_TASK)"},
    {code(0x80412181u), nullptr, "0x80412181 (CTL_NOT_INITIALIZED)"},
    {code(0x80412181u), oxa::results::http, "0x80412181 (NETCTL_NOT_INITIALIZED)"},
    {code(0x8095f008u), nullptr, "0x8095f008 (NO_SPACE)"},
    {code(0x8095f008u), oxa::results::http, "0x8095f008 (NO_CONTEXT)"},
    {code(0x80b50004u), oxa::results::tls, "0x80b50004 (DATE_RANGE)"},
    {code(0x80990002u), oxa::results::qzmanager, "0x80990002 (NOT_INITIALIZED)"},
    {code(0x8099ffffu), oxa::results::zovi, "0x8099ffff"},
};

// Within one library's list a value has one name: the account manager's "fetch again",
// and the HTTP library's one value for a failed inflate and a step in a wrong state.
const Case kOneNamePerValue[] = {
    {code(0x80559b03u), oxa::results::qzmanager, "0x80559b03 (FETCH_AGAIN)"},
    {code(0x80559b03u), nullptr, "0x80559b03 (FETCH_AGAIN)"},
    {code(0x80559b0au), oxa::results::qzmanager, "0x80559b0a (NOT_CACHED)"},
    {code(0x80431081u), oxa::results::http, "0x80431081 (INFLATE_OR_WRONG_STATE)"},
    {code(0x80431081u), nullptr, "0x80431081 (INFLATE_OR_WRONG_STATE)"},
};

void expectPrinted(const Case& c) {
  SCOPED_TRACE(c.printed);
  EXPECT_EQ(oxa::results::describe(c.code, c.first), c.printed);
  // The name alone is the part in brackets, or nothing.
  const std::string printed = c.printed;
  const size_t open = printed.find(" (");
  const char* name = oxa::results::name(c.code, c.first);
  if (open == std::string::npos) {
    EXPECT_EQ(name, nullptr);
  } else {
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name, printed.substr(open + 2, printed.size() - open - 3));
  }
}

TEST(ResultNames, EveryLibraryAndNumbersNoListHas) {
  for (const Case& c : kEveryLibrary) expectPrinted(c);
}

TEST(ResultNames, SharedFacilities) {
  for (const Case& c : kShared) expectPrinted(c);
}

TEST(ResultNames, OneNamePerValueInALibrary) {
  for (const Case& c : kOneNamePerValue) expectPrinted(c);
}

}  // namespace
