// DNS messages of the resolver: query building and answer parsing. Every read is checked
// against the message length; compressed names may not loop or point outside.
#pragma once

#include <cstdint>

#include "net/net_types.h"

inline constexpr int kDnsHeaderSize = 12;
inline constexpr int kDnsOptSize = 11;
// Header: id, flags and the four section counts, 16 bits each. OPT record: the root name
// (one zero byte), type, class (the payload size), 32-bit extended code, version and
// flags, and the data length.
static_assert(kDnsHeaderSize == 6 * 2);
static_assert(kDnsOptSize == 1 + 2 + 2 + 4 + 2);
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeOpt = 41;

// What the resolver does after one parsed answer.
enum DnsOutcome : int {
  kDnsFinal = 0,         // an answer or a final error
  kDnsNextServer = 1,    // ask the next server
  kDnsKeepWaiting = 2,   // not for this query or not usable: receive again
  kDnsTruncated = 11,    // truncated UDP answer: ask again over TCP
  kDnsTcpFailed = 12,    // TCP failed: back to UDP
};

// Builds a query for name (dotted, no trailing dot) at buf: returns its length, or
// TEJ_NET_ERROR_SHORT when room is too small or a label is empty or longer than 63.
int32_t create_query_message(uint8_t* buf, int room, uint16_t id, const char* name, uint16_t type, bool edns,
                             uint16_t ednsSize);
// Its parts: the 12-byte header (one question, one additional record with EDNS0), and the
// name as length-prefixed labels with its zero byte at pos. Each returns the offset after
// what it wrote, or TEJ_NET_ERROR_SHORT.
int32_t create_dns_header(uint8_t* buf, int room, uint16_t id, bool edns);
int32_t set_domain_name(uint8_t* buf, int pos, int room, const char* name);

// Decodes the name at off into dotted text (out may be null to only walk it). Returns the
// offset after the name as it stands at off, TEJ_NET_ERROR_SHORT when it runs past the
// message or out is too small, TEJ_NET_ERROR_BAD_ANSWER when pointers loop.
int32_t dns_decode_name(const uint8_t* msg, int len, int off, char* out, int outSize);

// Compares the name at off with dotted text, ASCII letters without case. 1 equal, 0 not,
// or an error as dns_decode_name.
int32_t dns_name_equals(const uint8_t* msg, int len, int off, const char* name);

struct DnsAnswerRequest {
  const char* name;        // the asked name
  uint16_t type;           // the asked type
  bool checkId;            // UDP: the id must be the query's
  uint16_t id;
  bool acceptTruncated;    // TCP failed earlier: take a truncated answer
  TejNetInAddr* addr;      // out for A records (may be null)
  char* hostname;          // out for PTR records (may be null)
  int hostnameSize;
  char* scratch;           // room for canonical names of CNAME records
  int scratchSize;
};

// Parses an answer. Returns 0 with the result written, or an error; *outcome tells the
// resolver how to go on.
int32_t dns_parse_answer(const uint8_t* msg, int len, const DnsAnswerRequest& req, int* outcome);
// Its steps. The header (id, response, opcode, one question, response code): the offset of
// the question, or an error with *outcome set. The question, which must be the asked name:
// the offset of the first answer, or an error. The answers from pos, following CNAME
// records to the canonical name: 0 with the result written, or an error.
int32_t parse_dns_header(const uint8_t* msg, int len, const DnsAnswerRequest& req, int* outcome);
int32_t skip_question_section(const uint8_t* msg, int len, const char* name);
int32_t parse_answer_section(const uint8_t* msg, int len, int pos, const DnsAnswerRequest& req, int* outcome);
