// Calls before the library start: refused, with the error number rules of each class.
// In a process of its own: the library, once started, stays started (its stop changes
// nothing), so no earlier test of the program may have started it.
#include <gtest/gtest.h>

#include "net/config.h"
#include "net/net.h"

TEST(NetBeforeStartInOwnProcess, CallsAreRefused) {
  *tejNetErrnoLoc() = 7;
  EXPECT_EQ(tejNetSocket("early", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0), TEJ_NET_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(*tejNetErrnoLoc(), 7);  // the socket layer leaves the error number alone
  EXPECT_EQ(tejNetPoolCreate("early", 8192, 0), TEJ_NET_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(*tejNetErrnoLoc(), 200);
  uint32_t r = 0;
  EXPECT_EQ(tejNetGetRandom(&r), TEJ_NET_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetUsleep(1), TEJ_NET_ERROR_NOT_INITIALIZED);
  TejNetInAddr gateway{0};
  EXPECT_EQ(tejNetConfigGetDefaultRoute(&gateway), TEJ_NET_ERROR_NOT_INITIALIZED) << "the route table's own error";
  ASSERT_EQ(tejNetInit(), 0);
  EXPECT_GE(tejNetPoolCreate("late", 8192, 0), 3000);
}
