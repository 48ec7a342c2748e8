// The ticket reader over tickets built by the test writer: every version, both
// entitlement forms, the mini ticket, and every truncation of a valid ticket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qz_manager/manager_errors.h"
#include "qz_manager/ticket.h"
#include "ticket_writer.h"

namespace {

using namespace qzmgr;

// Tick of millisecond time 0. A ticket time of ms is expected back as ms * 1000 + kBase, so the
// sample issue time 1700000000000 reads as 63835596800000000.
constexpr uint64_t kBase = 62135596800000000ull;

// The 0x3001 entitlements stand beside the 0x3000 body as top-level atoms and come last, so bytes
// cut off the end of this ticket are missing from the second entitlement.
Bytes v21Ticket(const TicketParams& p = {}) {
  TicketWriter w{2, 1};
  // Entitlements of version 2.1: id, time, second time, type (and two counters for type 1).
  Bytes e1 = w.atom(0x3001, TicketWriter::cat({w.binary("GAME-0001-FULL", 20), w.time(10), w.time(20), w.u32(0)}));
  Bytes e2 = w.atom(0x3001, TicketWriter::cat({w.binary("GAME-0002-ADDON", 20), w.time(30), w.time(40), w.u32(1),
                                                w.u32(5), w.u32(6)}));
  return w.ticket(TicketWriter::cat({w.atom(0x3000, ticketBody(w, p)), e1, e2}));
}

// Three packed entries whose flag bytes each take another form: 5 | 0x20 gives 0x25, 11 | 1 << 6
// gives 0x4b, and a 32-character label is stored as length 0, giving 0x20 | 2 << 6 = 0xa0. They
// take 22, 28 and 49 bytes, 99 together.
Bytes compactList() {
  return TicketWriter::cat({compactEntry("ABCDE", 0, true), compactEntry("LONGLABEL12", 1, false),
                            compactEntry(std::string(32, 'Z'), 2, true)});
}

// In 3.0 the compact list follows the body as an atom of its own, with a 16-bit length, and ends
// the ticket. entitlementsEnd can therefore return the ticket's size.
Bytes v30Ticket(const TicketParams& p = {}) {
  TicketWriter w{3, 0};
  return w.ticket(TicketWriter::cat({w.atom(0x3000, ticketBody(w, p)), w.atom(0x3010, compactList())}));
}

// In 4.0 the compact list sits inside the body behind rows 0 to 11, so it takes up index 12 and
// the two binaries after it become 13 and 14. The mini ticket is a separate top-level atom whose
// tag keeps a 16-bit length even here.
Bytes v40Ticket(const TicketParams& p = {}, const Bytes& mini = Bytes(40, 0x5a)) {
  TicketWriter w{4, 0};
  Bytes body = TicketWriter::cat({ticketBody(w, p), w.atom(0x3010, compactList()), w.binary("thirteen", 8),
                                  w.binary("fourteen", 64)});
  return w.ticket(TicketWriter::cat({w.atom(0x3000, body), w.atom(0x3012, mini)}));
}

TEST(TicketTest, TimesAndOnlineIdInEveryVersion) {
  TicketParams p;
  for (const Bytes& t : {v21Ticket(p), v30Ticket(p), v40Ticket(p)}) {
    SCOPED_TRACE((int)t[0]);
    uint64_t tick = 0;
    ASSERT_EQ(tejQzTicketParserGetExpireTime(t.data(), t.size(), &tick), 0);
    EXPECT_EQ(tick, p.expireMs * 1000 + kBase);
    ASSERT_EQ(tejQzTicketParserGetIssuedTime(t.data(), t.size(), &tick), 0);
    EXPECT_EQ(tick, p.issuedMs * 1000 + kBase);
    TejQzOnlineId id;
    // The 0x77 fill shows which bytes the reader sets. The 16-character id fills data completely,
    // so the zero in term has to come from the reader.
    std::memset(&id, 0x77, sizeof(id));
    ASSERT_EQ(tejQzTicketParserGetOnlineId(t.data(), t.size(), &id), 0);
    EXPECT_EQ(std::string(id.data, 16), "ticket_user_0001");
    EXPECT_EQ(id.term, 0);
    EXPECT_EQ(id.dummy[0], 0x77);  // the trailing bytes are not written
  }
}

TEST(TicketTest, ParameterIndexesPerVersion) {
  const Bytes t21 = v21Ticket(), t30 = v30Ticket(), t40 = v40Ticket();
  struct Case {
    const char* what;
    const Bytes* ticket;
    int32_t index;
    int32_t result;
  } cases[] = {
      {"2.1 index 10", &t21, 10, 0},
      {"2.1 index 11", &t21, 11, TEJ_QZ_TICKET_ERROR_PARAM},
      {"3.0 index 11 is the date", &t30, 11, 0},
      {"3.0 index 12", &t30, 12, TEJ_QZ_TICKET_ERROR_PARAM},
      {"4.0 index 12", &t40, 12, TEJ_QZ_TICKET_ERROR_PARAM},
      {"4.0 index 13", &t40, 13, 0},
      {"4.0 index 14", &t40, 14, 0},
      {"4.0 index 15", &t40, 15, TEJ_QZ_TICKET_ERROR_PARAM},
      {"negative", &t30, -1, TEJ_QZ_TICKET_ERROR_PARAM},
  };
  // In the 4.0 body position 12 belongs to the entitlement list, which is not a parameter. Index
  // 12 is refused there although 13 and 14 behind it can be read, so an upper bound alone would
  // not do.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TejQzTicketParam p;
    EXPECT_EQ(tejQzTicketParserGetParam(c.ticket->data(), c.ticket->size(), c.index, &p), c.result);
  }
  TejQzTicketParam p;
  ASSERT_EQ(tejQzTicketParserGetParam(t30.data(), t30.size(), 11, &p), 0);
  EXPECT_EQ(p.date.year, 1990);
  EXPECT_EQ(p.date.month, 5);
  EXPECT_EQ(p.date.day, 17);
  ASSERT_EQ(tejQzTicketParserGetParam(t40.data(), t40.size(), 13, &p), 0);
  // The atom holds exactly 8 characters with no zero behind them, so this comparison also needs
  // the reader to terminate its copy.
  EXPECT_STREQ(p.data, "thirteen");
  ASSERT_EQ(tejQzTicketParserGetParam(t40.data(), t40.size(), 4, &p), 0);
  EXPECT_EQ(p.u64, 0x1122334455667788ull);
}

TEST(TicketTest, VersionAndArgumentChecks) {
  Bytes t = v30Ticket();
  TejQzTicketParam p;
  uint64_t tick;
  EXPECT_EQ(tejQzTicketParserGetParam(nullptr, 10, 0, &p), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // Three bytes cannot hold the 4-byte header that TicketWriter::ticket writes, and the size is
  // reported as an argument error.
  EXPECT_EQ(tejQzTicketParserGetParam(t.data(), 3, 0, &p), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzTicketParserGetExpireTime(t.data(), t.size(), nullptr), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  t[1] = 1;  // 3.1
  EXPECT_EQ(tejQzTicketParserGetExpireTime(t.data(), t.size(), &tick), TEJ_QZ_TICKET_ERROR_VERSION);
  EXPECT_EQ(tejQzTicketParserGetEntitlementIdList(t.data(), t.size(), nullptr, 0), TEJ_QZ_TICKET_ERROR_VERSION);
  EXPECT_EQ(tejQzTicketParserGetMiniTicket(t.data(), t.size(), nullptr, 0, nullptr), TEJ_QZ_TICKET_ERROR_VERSION);
  Bytes t4 = v40Ticket();
  // The upper half of the first byte still says 4, but the version is no longer 4.0. The mini
  // ticket reader accepts that, while the time reader insists on the exact version. A null buffer
  // with capacity 0 asks for the length alone.
  t4[0] = 0x4f;
  t4[1] = 7;
  size_t len = 0;
  EXPECT_EQ(tejQzTicketParserGetMiniTicket(t4.data(), t4.size(), nullptr, 0, &len), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(tejQzTicketParserGetExpireTime(t4.data(), t4.size(), &tick), TEJ_QZ_TICKET_ERROR_VERSION);
}

TEST(TicketTest, WrongTagInTheBodyIsMalformed) {
  TicketWriter w{2, 1};
  TicketParams p;
  // Row 2 expects a time; a u32 stands there.
  Bytes body = TicketWriter::cat({w.binary("s", 20), w.u32(7), w.u32(1), w.time(p.expireMs)});
  Bytes t = w.ticket(w.atom(0x3000, body));
  uint64_t tick;
  // The expire time in row 3 is well formed, yet the call fails: the rows in front of the wanted
  // one are checked too, and row 2 has tag 0x0001 where 0x0007 belongs.
  EXPECT_EQ(tejQzTicketParserGetExpireTime(t.data(), t.size(), &tick), TEJ_QZ_TICKET_ERROR_MALFORMED);
  // A value too short for its type is refused, not read past.
  Bytes shortTime = w.ticket(w.atom(0x3000, TicketWriter::cat({w.binary("s", 20), w.u32(7), w.atom(7, Bytes(3)),
                                                                w.time(1)})));
  EXPECT_EQ(tejQzTicketParserGetIssuedTime(shortTime.data(), shortTime.size(), &tick), TEJ_QZ_TICKET_ERROR_MALFORMED);
}

TEST(TicketTest, EntitlementListsInBothForms) {
  TejQzEntitlementId ids[4];
  const Bytes t21 = v21Ticket();
  ASSERT_EQ(tejQzTicketParserGetEntitlementIdList(t21.data(), t21.size(), ids, 4), 2);
  EXPECT_STREQ(ids[0].data, "GAME-0001-FULL");
  EXPECT_STREQ(ids[1].data, "GAME-0002-ADDON");
  // A null array with capacity 0 returns the count without storing an id, so a caller can size its
  // array first.
  EXPECT_EQ(tejQzTicketParserGetEntitlementIdList(t21.data(), t21.size(), nullptr, 0), 2);

  for (const Bytes& t : {v30Ticket(), v40Ticket()}) {
    SCOPED_TRACE((int)t[0]);
    std::memset(ids, 0, sizeof(ids));
    ASSERT_EQ(tejQzTicketParserGetEntitlementIdList(t.data(), t.size(), ids, 1), 3);  // count beyond capacity
    EXPECT_STREQ(ids[0].data, "P-ABCDE");
    // The array was zeroed above, so a zero here shows that a capacity of 1 kept the second id
    // from being stored.
    EXPECT_EQ(ids[1].data[0], 0);
    ASSERT_EQ(tejQzTicketParserGetEntitlementIdList(t.data(), t.size(), ids, 4), 3);
    // The 5-character label came back as prefix, dash and label, while the labels of 11 and 32
    // characters stay without the prefix.
    EXPECT_STREQ(ids[1].data, "LONGLABEL12");
    EXPECT_EQ(std::string(ids[2].data, 32), std::string(32, 'Z'));
  }
}

TEST(TicketTest, EntitlementByIdAndPrefix) {
  const Bytes t21 = v21Ticket(), t30 = v30Ticket(), t40 = v40Ticket();
  TejQzEntitlement e;
  ASSERT_EQ(tejQzTicketParserGetEntitlementById(t21.data(), t21.size(), "GAME-0002-ADDON", &e), 0);
  EXPECT_EQ(e.time, 30u);
  EXPECT_EQ(e.secondTime, 40u);
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.counter1, 5u);
  EXPECT_EQ(e.counter2, 6u);
  // The exact lookup compares the whole id. The prefix lookup below finds an entitlement with the
  // same text.
  EXPECT_EQ(tejQzTicketParserGetEntitlementById(t21.data(), t21.size(), "GAME-0002", &e),
            TEJ_QZ_TICKET_ERROR_NOT_FOUND);
  ASSERT_EQ(tejQzTicketParserGetEntitlementByIdPrefix(t21.data(), t21.size(), "GAME-0002", &e), 0);
  EXPECT_STREQ(e.id.data, "GAME-0002-ADDON");

  for (const Bytes* t : {&t30, &t40}) {
    SCOPED_TRACE((int)(*t)[0]);
    std::memset(&e, 0, sizeof(e));
    ASSERT_EQ(tejQzTicketParserGetEntitlementById(t->data(), t->size(), "P-ABCDE", &e), 0);
    EXPECT_EQ(e.type, 0u);
    EXPECT_EQ(e.time, 100u);
    EXPECT_EQ(e.secondTime, 200u);
    EXPECT_EQ(e.counter1, 0u);
    ASSERT_EQ(tejQzTicketParserGetEntitlementById(t->data(), t->size(), "LONGLABEL12", &e), 0);
    EXPECT_EQ(e.type, 1u);
    // This entry has no second time and e still held 200 from the lookup before, so the 0 shows
    // that the field is reset.
    EXPECT_EQ(e.secondTime, 0u);
    EXPECT_EQ(e.counter1, 3u);
    EXPECT_EQ(e.counter2, 4u);
    EXPECT_EQ(tejQzTicketParserGetEntitlementById(t->data(), t->size(), "LONGLABEL", &e),
              TEJ_QZ_TICKET_ERROR_NOT_FOUND);
    ASSERT_EQ(tejQzTicketParserGetEntitlementByIdPrefix(t->data(), t->size(), "LONGLABEL", &e), 0);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(tejQzTicketParserGetEntitlementById(t->data(), t->size(), std::string(40, 'Z').c_str(), &e),
              TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  }
}

TEST(TicketTest, CompactIdThatDoesNotFitIsMalformed) {
  TicketWriter w{3, 0};
  TicketParams p;
  p.prefix = std::string(24, 'Q');  // 24 + "-" + 8 + NUL = 34 bytes
  Bytes t = w.ticket(TicketWriter::cat({w.atom(0x3000, ticketBody(w, p)),
                                        w.atom(0x3010, compactEntry("ABCDEFGH", 0, false))}));
  // No array is passed and the call still fails, so the length of the joined id is checked while
  // counting too.
  EXPECT_EQ(tejQzTicketParserGetEntitlementIdList(t.data(), t.size(), nullptr, 0), TEJ_QZ_TICKET_ERROR_MALFORMED);
}

TEST(TicketTest, ListAnnouncingMoreThanRemainsIsMalformed) {
  Bytes t = v40Ticket();
  // The 0x3010 atom's 32-bit length: find the tag and raise the length.
  for (size_t i = 4; i + 6 <= t.size(); ++i) {
    if (t[i] == 0x30 && t[i + 1] == 0x10) {
      // This is the lowest of the four length bytes. It goes from 0x63 to 0xa3, so the list claims
      // 163 bytes and takes in 64 from the atoms behind it. Read as entries, those begin with flag
      // byte 0, a 41-byte entry, and the 23 bytes left are too few for the next.
      t[i + 5] += 0x40;
      break;
    }
  }
  EXPECT_EQ(tejQzTicketParserGetEntitlementIdList(t.data(), t.size(), nullptr, 0), TEJ_QZ_TICKET_ERROR_MALFORMED);
  // Version 2.1: an entitlement container that runs past the end is an error too.
  const Bytes full21 = v21Ticket();
  // The second container announces 72 value bytes and has 69 left.
  const Bytes t21(full21.begin(), full21.end() - 3);
  EXPECT_EQ(tejQzTicketParserGetEntitlementIdList(t21.data(), t21.size(), nullptr, 0), TEJ_QZ_TICKET_ERROR_MALFORMED);
}

TEST(TicketTest, MiniTicketCopiedWithinCapacity) {
  // A length of 300 needs both bytes of the 16-bit length field. A capacity of 299 is one byte
  // short and is refused, while 300 fits exactly.
  Bytes mini(300);
  for (size_t i = 0; i < mini.size(); ++i) mini[i] = (uint8_t)i;
  const Bytes t = v40Ticket({}, mini);
  Bytes out(300);
  size_t len = 0;
  EXPECT_EQ(tejQzTicketParserGetMiniTicket(t.data(), t.size(), out.data(), 299, &len), TEJ_QZ_MGR_ERROR_NO_MEMORY);
  ASSERT_EQ(tejQzTicketParserGetMiniTicket(t.data(), t.size(), out.data(), out.size(), &len), 0);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(out, mini);
  const Bytes t30 = v30Ticket();
  EXPECT_EQ(tejQzTicketParserGetMiniTicket(t30.data(), t30.size(), nullptr, 0, &len), TEJ_QZ_TICKET_ERROR_VERSION);
  TicketWriter w{4, 0};
  const Bytes noMini = w.ticket(w.atom(0x3000, ticketBody(w, {})));
  EXPECT_EQ(tejQzTicketParserGetMiniTicket(noMini.data(), noMini.size(), nullptr, 0, &len),
            TEJ_QZ_TICKET_ERROR_MALFORMED);
}

// Offset just past the last entitlement byte of a sample ticket.
size_t entitlementsEnd(const Bytes& t) {
  if (t[0] != 0x40) return t.size();
  for (size_t i = 4; i + 6 <= t.size(); ++i) {
    // Behind the tag lie 4 length bytes, hence 6, and then the 99 bytes of the list.
    if (t[i] == 0x30 && t[i + 1] == 0x10) return i + 6 + compactList().size();
  }
  return t.size();
}

// Every prefix of a valid ticket is refused or answered without reading past its end
// (the sanitizer checks the reads: each prefix lives in a buffer of exactly its size).
TEST(TicketTest, EveryTruncationIsRefusedWithoutReadingPastIt) {
  for (const Bytes& full : {v21Ticket(), v30Ticket(), v40Ticket()}) {
    SCOPED_TRACE((int)full[0]);
    for (size_t n = 4; n < full.size(); ++n) {
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n]);
      std::memcpy(cut.get(), full.data(), n);
      uint64_t tick;
      TejQzEntitlementId ids[4];
      TejQzEntitlement e;
      size_t len;
      uint8_t mini[64];
      tejQzTicketParserGetExpireTime(cut.get(), n, &tick);
      const int32_t count = tejQzTicketParserGetEntitlementIdList(cut.get(), n, ids, 4);
      tejQzTicketParserGetEntitlementById(cut.get(), n, "P-ABCDE", &e);
      tejQzTicketParserGetEntitlementByIdPrefix(cut.get(), n, "GAME", &e);
      tejQzTicketParserGetMiniTicket(cut.get(), n, mini, sizeof(mini), &len);
      // A cut before the end of the entitlements never yields the full list.
      if (n < entitlementsEnd(full)) {
        EXPECT_TRUE(count < 0 || count < (full[0] == 0x21 ? 2 : 3)) << n;
      }
    }
  }
}

TEST(TicketTest, TimeConversionRefusesWrap) {
  uint64_t tick = 0;
  EXPECT_EQ(tejQzTicketParserQzTime2TejRtcTick(&tick, 0), 0);
  EXPECT_EQ(tick, kBase);
  // UINT64_MAX / 10 times 1000 does not fit in 64 bits, so the conversion has to refuse it instead
  // of returning a wrapped tick.
  EXPECT_EQ(tejQzTicketParserQzTime2TejRtcTick(&tick, UINT64_MAX / 10), TEJ_QZ_TICKET_ERROR_MALFORMED);
}

}  // namespace
