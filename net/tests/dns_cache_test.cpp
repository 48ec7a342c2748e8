// The DNS answer cache on a driven clock: keys, time to live, budget, ids and the
// truncation flag.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dns_cache.h"
#include "dns_message.h"
#include "host/clock.h"
#include "libnet.h"
#include "net/net.h"

namespace {

// Drives the cache's two send hooks with hand-built DNS messages and checks what is stored, served
// and evicted. Each test builds a query, derives a matching answer from it and passes both through
// the fixture's exchange step, which looks up first and stores only after a miss. Tests then read
// the entry count, the byte total or the served bytes. The cache and the clock outlive a single
// test, so the fixture resets both around each one.
std::vector<uint8_t> query(uint16_t id, const char* name) {
  std::vector<uint8_t> q(300);
  const int32_t n = create_query_message(q.data(), static_cast<int>(q.size()), id, name, kDnsTypeA, false, 768);
  q.resize(static_cast<size_t>(n));
  return q;
}

// An answer to the query: one A record with the given TTL, and optionally a TXT record of
// extra bytes to reach a size.
std::vector<uint8_t> answerFor(const std::vector<uint8_t>& q, uint32_t ttl, size_t extra = 0, bool tc = false) {
  std::vector<uint8_t> a(q);
  // Byte 2 of the header holds the response and recursion-desired bits (0x81), with 0x02 added for
  // truncation, giving 0x83. Byte 7 is the low byte of the answer count.
  a[2] = static_cast<uint8_t>(0x81 | (tc ? 0x02 : 0));
  a[3] = 0x80;
  a[7] = 1;
  // 0xC00C is a compression pointer to offset 12, the question name just after the header, so the
  // record fits whatever name the query carries.
  const uint8_t rec[] = {0xC0, 0x0C, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                         static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 10, 1, 2, 3};
  a.insert(a.end(), rec, rec + sizeof rec);
  if (extra >= 12) {
    a[11] = 1;
    // With extra = 100, rdlen is 88: 11 bytes of record head, 88 of data and 1 closing byte.
    const size_t rdlen = extra - 12;
    const uint8_t txt[] = {0, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen)};
    a.insert(a.end(), txt, txt + sizeof txt);
    a.insert(a.end(), rdlen, 'x');
    a.push_back(0);  // keeps the sizes simple: 11 + rdlen + 1 = extra
  }
  return a;
}

class NetDnsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    libnet_dns_cache_clear();
    // From here time moves only through advanceUs, so the age checks do not depend on how fast the
    // test runs.
    host::clock::setManual(true);
  }
  void TearDown() override {
    libnet_dns_cache_clear();
    host::clock::setManual(false);
  }

  // Runs one exchange's hooks: look up, and store the answer when nothing was served.
  bool exchange(uint32_t server, const std::vector<uint8_t>& q, std::vector<uint8_t> answer,
                std::vector<uint8_t>* served = nullptr) {
    // The same scratch must go to both hooks of one exchange. len goes in as the buffer's capacity
    // and comes back as the length served.
    DnsCacheScratch s{};
    std::vector<uint8_t> out(4096);
    int len = static_cast<int>(out.size());
    if (libnet_dns_cache_send_qhook(&s, server, q.data(), static_cast<int>(q.size()), out.data(), &len) == 1) {
      out.resize(static_cast<size_t>(len));
      if (served) *served = out;
      return true;
    }
    // An empty answer makes the exchange a pure look-up that leaves nothing behind on a miss.
    if (!answer.empty()) libnet_dns_cache_send_rhook(&s, server, answer.data(), static_cast<int>(answer.size()));
    return false;
  }
};

TEST_F(NetDnsCache, ServedWithTheNewIdAndStoredTimes) {
  const auto q1 = query(0x1111, "alpha.test");
  EXPECT_FALSE(exchange(1, q1, answerFor(q1, 30)));
  const auto q2 = query(0x2222, "alpha.test");
  std::vector<uint8_t> served;
  ASSERT_TRUE(exchange(1, q2, {}, &served));
  EXPECT_EQ(served[0], 0x22);
  EXPECT_EQ(served[1], 0x22);
  const auto expect = answerFor(q1, 30);
  // The first two bytes are the id, checked above; the rest must match the stored answer.
  EXPECT_TRUE(std::equal(served.begin() + 2, served.end(), expect.begin() + 2));
}

TEST_F(NetDnsCache, KeyedByServerAndQuery) {
  const auto q = query(1, "alpha.test");
  exchange(1, q, answerFor(q, 30));
  exchange(2, q, answerFor(q, 30));
  EXPECT_EQ(libnet_dns_cache_entries(), 2);
  const auto other = query(1, "beta.test");
  EXPECT_FALSE(exchange(1, other, {}));
}

TEST_F(NetDnsCache, AgeIsRoundedUpAgainstTheShortestTtl) {
  const auto q = query(1, "alpha.test");
  exchange(1, q, answerFor(q, 30));
  host::clock::advanceUs(29'000'000);
  EXPECT_TRUE(exchange(1, q, {}));
  // 29.5 s rounds up to 30, which is no longer below the TTL of 30, while exactly 29 s was still
  // served.
  host::clock::advanceUs(500'000);
  EXPECT_FALSE(exchange(1, q, {}));
  EXPECT_EQ(libnet_dns_cache_entries(), 0);  // removed at the look-up
}

TEST_F(NetDnsCache, ZeroTtlIsStoredButNeverServed) {
  const auto q = query(1, "zero.test");
  exchange(1, q, answerFor(q, 0));
  EXPECT_EQ(libnet_dns_cache_entries(), 1);
  EXPECT_FALSE(exchange(1, q, {}));
}

TEST_F(NetDnsCache, BudgetOf4096Bytes) {
  const auto small = query(1, "small.test");
  exchange(1, small, answerFor(small, 60));
  const auto big = query(1, "big.test");
  const size_t base = answerFor(big, 60).size();
  // An entry costs its answer plus 80 bytes. 4016 + 80 = 4096 is refused and 4015 + 80 = 4095 is
  // accepted, so the total has to stay below 4096.
  auto tooBig = answerFor(big, 60, 4016 - base);
  ASSERT_EQ(tooBig.size(), 4016u);
  exchange(1, big, tooBig);
  EXPECT_EQ(libnet_dns_cache_entries(), 0);  // the small one made room and still it did not fit
  exchange(1, small, answerFor(small, 60));
  auto fits = answerFor(big, 60, 4015 - base);
  ASSERT_EQ(fits.size(), 4015u);
  exchange(1, big, fits);
  EXPECT_EQ(libnet_dns_cache_entries(), 1);
  EXPECT_EQ(libnet_dns_cache_total(), 4015 + 80);
  EXPECT_TRUE(exchange(1, big, {}));
}

TEST_F(NetDnsCache, TruncationFlagIsNotKept) {
  const auto q = query(1, "trunc.test");
  exchange(1, q, answerFor(q, 60, 0, true));
  std::vector<uint8_t> served;
  ASSERT_TRUE(exchange(1, q, {}, &served));
  EXPECT_EQ(served[2] & 0x02, 0);
}

TEST_F(NetDnsCache, MalformedEntryIsDropped) {
  const auto q = query(1, "broken.test");
  auto a = answerFor(q, 60);
  // The count says five while one record follows. The checks hold whether the entry is refused
  // when stored or dropped at the look-up.
  a[7] = 5;  // claims more records than it holds
  exchange(1, q, a);
  EXPECT_FALSE(exchange(1, q, {}));
  EXPECT_EQ(libnet_dns_cache_entries(), 0);
}

}  // namespace
