// The DNS answer cache: whole answers keyed by the server asked and the SHA-1 digest of
// the query without its id, served while every record is within its time to live.
// Used only under the library lock.
#pragma once

#include <cstdint>

#include "platform/hash.h"

// What the resolver keeps between the two hooks of one exchange.
struct DnsCacheScratch {
  TejSha1Context sha;
  uint8_t digest[20];
  uint16_t queryId;
};

// Looks the query up; on a usable entry writes the answer (with the query's id) to out,
// sets *outLen and returns 1; otherwise 0. queryLen excludes an EDNS0 record.
int32_t libnet_dns_cache_send_qhook(DnsCacheScratch* scratch, uint32_t server, const uint8_t* query, int queryLen,
                                    uint8_t* out, int* outLen);
// Stores an answer that came from the network unless an entry has the exchange's key.
int32_t libnet_dns_cache_send_rhook(DnsCacheScratch* scratch, uint32_t server, uint8_t* answer, int answerLen);
int32_t libnet_dns_cache_clear();
int32_t libnet_dns_cache_init();
int32_t libnet_dns_cache_term();

// For tests: number of entries and bytes accounted.
int libnet_dns_cache_entries();
int libnet_dns_cache_total();
