/*
 * Keeps DNS answers in memory and serves them again while their records are still live. The send
 * hook turns a query into a digest, looks it up and, on a hit, copies the answer out with the new
 * query's id. The receive hook stores an answer under the digest left in the scratch, so it must
 * follow the send hook for the same query with the same scratch. Entries sit in a recency list and
 * a hash bucket, both global together with the totals and changed without a lock here, so calls
 * must not overlap.
 */
#include "dns_cache.h"

#include <cstring>

#include "libnet.h"

namespace {

constexpr int kBuckets = 64;
constexpr int kBudget = 4096;
// Fixed charge per entry on top of its answer bytes. Adding and removing must use the same figure,
// or gTotal drifts away from the entries held.
constexpr int kEntryOverhead = 80;

// Linked into both lists at once through separate pointers. The answer lies directly behind the
// entry in the same block, so one free releases both.
struct Entry {
  Entry* lruNext;
  Entry* lruPrev;
  Entry* bucketNext;
  Entry* bucketPrev;
  uint8_t server[16];
  uint8_t* answer;
  int answerLen;
  uint8_t digest[20];
  uint64_t storedUs;
  int bucket;
};

struct List {
  Entry* head = nullptr;
  Entry* tail = nullptr;
};

List gLru;
List gBuckets[kBuckets];
int gTotal = 0;
int gCount = 0;

void serverRecord(uint32_t server, uint8_t rec[16]) {
  std::memset(rec, 0, 16);
  rec[0] = 16;
  rec[1] = TEJ_NET_AF_INET;
  std::memcpy(rec + 4, &server, 4);
}

// Where a neighbour is missing, the list's own head or tail is moved instead, so this works for
// the first, last and only entry. The entry must be in the list.
void lruUnlink(Entry* e) {
  (e->lruPrev ? e->lruPrev->lruNext : gLru.head) = e->lruNext;
  (e->lruNext ? e->lruNext->lruPrev : gLru.tail) = e->lruPrev;
  e->lruNext = e->lruPrev = nullptr;
}
void lruPushFront(Entry* e) {
  e->lruPrev = nullptr;
  e->lruNext = gLru.head;
  (gLru.head ? gLru.head->lruPrev : gLru.tail) = e;
  gLru.head = e;
}
void bucketUnlink(Entry* e) {
  List& b = gBuckets[e->bucket];
  (e->bucketPrev ? e->bucketPrev->bucketNext : b.head) = e->bucketNext;
  (e->bucketNext ? e->bucketNext->bucketPrev : b.tail) = e->bucketPrev;
  e->bucketNext = e->bucketPrev = nullptr;
}
void bucketPushFront(Entry* e) {
  List& b = gBuckets[e->bucket];
  e->bucketPrev = nullptr;
  e->bucketNext = b.head;
  (b.head ? b.head->bucketPrev : b.tail) = e;
  b.head = e;
}

// Leaves both lists before the block is freed; the caller must not touch the entry afterwards.
void dns_cache_flush(Entry* e) {
  lruUnlink(e);
  bucketUnlink(e);
  gTotal -= e->answerLen + kEntryOverhead;
  --gCount;
  libnet_free_main(e);
}

// A hit moves to the front of both lists, which keeps it furthest from removal. The mask 0x3F
// yields 0 to 63, one value per bucket.
Entry* dns_cache_fetch(const uint8_t server[16], const uint8_t digest[20]) {
  for (Entry* e = gBuckets[digest[0] & 0x3F].head; e; e = e->bucketNext) {
    if (std::memcmp(e->server, server, 16) == 0 && std::memcmp(e->digest, digest, 20) == 0) {
      lruUnlink(e);
      lruPushFront(e);
      bucketUnlink(e);
      bucketPushFront(e);
      return e;
    }
  }
  return nullptr;
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Skips a name label by label; a pointer byte ends it as two bytes.
int skipName(const uint8_t* m, int len, int pos) {
  for (;;) {
    if (pos >= len) return -1;
    const uint8_t c = m[pos];
    // A pointer ends the name and is not followed, so pos only grows and the loop must end.
    if (c >= 192) return pos + 2 <= len ? pos + 2 : -1;
    if (c == 0) return pos + 1;
    pos += 1 + c;
  }
}

// True when every record of the stored answer outlives the age.
bool stillValid(const uint8_t* m, int len, uint64_t ageSeconds) {
  if (len < 12) return false;
  int pos = 12;
  const int qd = rd16(m + 4);
  const int records = rd16(m + 6) + rd16(m + 8) + rd16(m + 10);
  for (int i = 0; i < qd; ++i) {
    pos = skipName(m, len, pos);
    if (pos < 0 || pos + 4 > len) return false;
    pos += 4;
  }
  for (int i = 0; i < records; ++i) {
    pos = skipName(m, len, pos);
    if (pos < 0 || pos + 10 > len) return false;
    const uint32_t ttl = static_cast<uint32_t>(m[pos + 4]) << 24 | static_cast<uint32_t>(m[pos + 5]) << 16 |
                         static_cast<uint32_t>(m[pos + 6]) << 8 | m[pos + 7];
    // A time to live equal to the age counts as expired, so a record with 0 is not served even at
    // once.
    if (ttl <= ageSeconds) return false;
    pos += 10 + rd16(m + pos + 8);
    if (pos > len) return false;
  }
  return true;
}

// Serves an entry into out with the query's id, unless it does not fit or one of its
// records has outlived its time to live (the entry is then removed).
bool dns_cache_build_response(Entry* e, uint16_t queryId, uint8_t* out, int* outLen) {
  if (*outLen < e->answerLen) return false;
  const uint64_t now = libnet_get_system_time();
  // Age is rounded up to whole seconds: 1.2 seconds counts as 2, so a time to live of 2 is refused
  // and 3 is served. A clock that went back gives 0.
  const uint64_t age = now > e->storedUs ? (now - e->storedUs + 999'999) / 1'000'000 : 0;
  if (!stillValid(e->answer, e->answerLen, age)) {
    dns_cache_flush(e);
    return false;
  }
  std::memcpy(out, e->answer, static_cast<size_t>(e->answerLen));
  out[0] = static_cast<uint8_t>(queryId >> 8);
  out[1] = static_cast<uint8_t>(queryId);
  *outLen = e->answerLen;
  return true;
}

// Stores an answer, making room by removing the least recently used entries; an answer
// that cannot fit the budget is not stored.
void dns_cache_add(const uint8_t server[16], const uint8_t digest[20], const uint8_t* answer, int answerLen) {
  const int size = answerLen + kEntryOverhead;
  while (gLru.tail && gTotal + size >= kBudget) dns_cache_flush(gLru.tail);
  // Still true with the cache empty only if the answer alone is too large; 4015 bytes, making 4095
  // with the charge, is the largest kept.
  if (gTotal + size >= kBudget) return;
  auto* e = static_cast<Entry*>(libnet_malloc_main(static_cast<int>(sizeof(Entry)) + answerLen, TEJ_NET_MEM_CLEAR));
  if (!e) return;
  std::memcpy(e->server, server, 16);
  e->answer = reinterpret_cast<uint8_t*>(e + 1);
  e->answerLen = answerLen;
  std::memcpy(e->answer, answer, static_cast<size_t>(answerLen));
  std::memcpy(e->digest, digest, 20);
  e->storedUs = libnet_get_system_time();
  e->bucket = digest[0] & 0x3F;
  lruPushFront(e);
  bucketPushFront(e);
  gTotal += size;
  ++gCount;
}

void computeDigest(DnsCacheScratch* s, const uint8_t server[16], const uint8_t* query, int queryLen) {
  tejSha1BlockInit(&s->sha);
  tejSha1BlockUpdate(&s->sha, server, 4);
  // The two id bytes are left out, so a repeated question matches under another id.
  if (queryLen > 2) tejSha1BlockUpdate(&s->sha, query + 2, static_cast<size_t>(queryLen - 2));
  tejSha1BlockResult(&s->sha, s->digest);
  s->queryId = queryLen >= 2 ? rd16(query) : 0;
}

}  // namespace

int32_t libnet_dns_cache_send_qhook(DnsCacheScratch* scratch, uint32_t server, const uint8_t* query, int queryLen,
                                    uint8_t* out, int* outLen) {
  uint8_t rec[16];
  serverRecord(server, rec);
  computeDigest(scratch, rec, query, queryLen);
  Entry* e = dns_cache_fetch(rec, scratch->digest);
  if (!e) return 0;
  return dns_cache_build_response(e, scratch->queryId, out, outLen) ? 1 : 0;
}

int32_t libnet_dns_cache_send_rhook(DnsCacheScratch* scratch, uint32_t server, uint8_t* answer, int answerLen) {
  uint8_t rec[16];
  serverRecord(server, rec);
  // An answer already held is not stored twice; the older copy stays.
  for (Entry* e = gBuckets[scratch->digest[0] & 0x3F].head; e; e = e->bucketNext) {
    if (std::memcmp(e->server, rec, 16) == 0 && std::memcmp(e->digest, scratch->digest, 20) == 0) return 0;
  }
  // Byte 2 is changed next, so it has to exist.
  if (answerLen < 3) return 0;
  answer[2] &= static_cast<uint8_t>(~0x02);  // a kept answer is whole
  dns_cache_add(rec, scratch->digest, answer, answerLen);
  return 0;
}

int32_t libnet_dns_cache_clear() {
  while (gLru.head) dns_cache_flush(gLru.head);
  for (List& b : gBuckets) b = List{};
  return 0;
}

int32_t libnet_dns_cache_init() { return 0; }
int32_t libnet_dns_cache_term() { return libnet_dns_cache_clear(); }

int libnet_dns_cache_entries() { return gCount; }
int libnet_dns_cache_total() { return gTotal; }
