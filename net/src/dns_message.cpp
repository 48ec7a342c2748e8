/*
 * Builds DNS queries and decodes the replies, working on the caller's buffers and keeping no
 * state. create_query_message writes header, name and question in turn, each step passing on the
 * offset where the next one writes. dns_parse_answer goes through header, question and answer
 * records the same way and stops at the first negative offset. Names are matched by decoding them
 * to text first, since a message may hold them compressed. The outcome starts as kDnsKeepWaiting,
 * so a failed check that sets nothing more definite leaves the resolver receiving.
 */
#include "dns_message.h"

#include <cstring>

#include "net/net_errors.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int32_t create_dns_header(uint8_t* buf, int room, uint16_t id, bool edns) {
  if (room < kDnsHeaderSize) return TEJ_NET_ERROR_SHORT;
  std::memset(buf, 0, kDnsHeaderSize);
  buf[0] = static_cast<uint8_t>(id >> 8);
  buf[1] = static_cast<uint8_t>(id);
  buf[2] = 0x01;  // recursion desired
  buf[5] = 1;     // one question
  if (edns) buf[11] = 1;  // one additional record
  return kDnsHeaderSize;
}

// Each dotted part becomes a length byte and its characters: "ab.c" is written as 2 a b 1 c 0, six
// bytes. An empty name writes just the zero byte, and one dot at the end is accepted because the
// loop ends right after skipping it.
int32_t set_domain_name(uint8_t* buf, int pos, int room, const char* name) {
  const char* p = name;
  while (*p) {
    const char* dot = std::strchr(p, '.');
    const int labelLen = dot ? static_cast<int>(dot - p) : static_cast<int>(std::strlen(p));
    if (labelLen < 1 || labelLen > 63) return TEJ_NET_ERROR_SHORT;
    if (pos + 1 + labelLen > room) return TEJ_NET_ERROR_SHORT;
    buf[pos++] = static_cast<uint8_t>(labelLen);
    std::memcpy(buf + pos, p, static_cast<size_t>(labelLen));
    pos += labelLen;
    p += labelLen;
    if (*p == '.') ++p;
  }
  if (pos + 1 > room) return TEJ_NET_ERROR_SHORT;
  buf[pos++] = 0;
  return pos;
}

int32_t create_query_message(uint8_t* buf, int room, uint16_t id, const char* name, uint16_t type, bool edns,
                             uint16_t ednsSize) {
  int32_t pos = create_dns_header(buf, room, id, edns);
  if (pos >= 0) pos = set_domain_name(buf, pos, room, name);
  if (pos < 0) return pos;
  if (pos + 4 > room) return TEJ_NET_ERROR_SHORT;
  buf[pos++] = static_cast<uint8_t>(type >> 8);
  buf[pos++] = static_cast<uint8_t>(type);
  buf[pos++] = 0;
  buf[pos++] = 1;  // class IN
  if (edns) {
    if (pos + kDnsOptSize > room) return TEJ_NET_ERROR_SHORT;
    // Type 41 fits in the low byte of its field, and the payload size takes the class field, high
    // byte first: 4096 gives 0x10, 0x00.
    const uint8_t opt[kDnsOptSize] = {0, 0, kDnsTypeOpt, static_cast<uint8_t>(ednsSize >> 8),
                                      static_cast<uint8_t>(ednsSize), 0, 0, 0, 0, 0, 0};
    std::memcpy(buf + pos, opt, kDnsOptSize);
    pos += kDnsOptSize;
  }
  return pos;
}

int32_t dns_decode_name(const uint8_t* msg, int len, int off, char* out, int outSize) {
  int pos = off;
  int end = -1;  // offset after the name at off
  // Sums the bytes stepped through, pointers included. Each round adds at least two, so staying
  // below len bounds the loop even when pointers form a circle: in a 30-byte message a pointer to
  // itself is refused on its 15th round.
  int walked = 0;
  int outLen = 0;
  if (out && outSize > 0) out[0] = '\0';
  for (;;) {
    if (pos < 0 || pos >= len) return TEJ_NET_ERROR_SHORT;
    const uint8_t c = msg[pos];
    if (c >= 192) {
      if (pos + 2 > len) return TEJ_NET_ERROR_SHORT;
      // Only the first pointer fixes the end, since the record goes on after those two bytes
      // wherever the name itself continues.
      if (end < 0) end = pos + 2;
      walked += 2;
      if (walked >= len) return TEJ_NET_ERROR_BAD_ANSWER;  // pointers loop
      // The low 14 bits are an offset from the message start: C0 0C leads to 12, the question name
      // right behind the header.
      pos = ((c & 0x3F) << 8) | msg[pos + 1];
      continue;
    }
    if (c == 0) {
      if (end < 0) end = pos + 1;
      return end;
    }
    if (pos + 1 + c > len) return TEJ_NET_ERROR_SHORT;
    walked += 1 + c;
    if (walked >= len) return TEJ_NET_ERROR_BAD_ANSWER;
    if (out) {
      // Text so far, a dot unless this is the first label, the label and the terminator: "www"
      // followed by a 7-character label needs 3 + 1 + 7 + 1 = 12 bytes.
      const int need = outLen + (outLen ? 1 : 0) + c + 1;
      if (need > outSize) return TEJ_NET_ERROR_SHORT;
      if (outLen) out[outLen++] = '.';
      for (int i = 0; i < c; ++i) {
        const char ch = static_cast<char>(msg[pos + 1 + i]);
        // A zero byte inside a label would end the text early and let a longer name compare equal
        // to a shorter one.
        if (ch == '\0') return TEJ_NET_ERROR_BAD_ANSWER;
        out[outLen++] = ch;
      }
      out[outLen] = '\0';
    }
    pos += 1 + c;
  }
}

int32_t dns_name_equals(const uint8_t* msg, int len, int off, const char* name) {
  char decoded[256];
  const int32_t r = dns_decode_name(msg, len, off, decoded, sizeof decoded);
  if (r == TEJ_NET_ERROR_SHORT) {
    // Too long for any name we ask: walk it only to tell a broken name from another one.
    const int32_t w = dns_decode_name(msg, len, off, nullptr, 0);
    return w < 0 ? w : 0;
  }
  if (r < 0) return r;
  size_t i = 0;
  for (; decoded[i] && name[i]; ++i) {
    if (lower(decoded[i]) != lower(name[i])) return 0;
  }
  return decoded[i] == name[i] ? 1 : 0;
}

int32_t parse_dns_header(const uint8_t* msg, int len, const DnsAnswerRequest& req, int* outcome) {
  *outcome = kDnsKeepWaiting;
  if (len < kDnsHeaderSize) return TEJ_NET_ERROR_SHORT;
  if (req.checkId && rd16(msg) != req.id) return TEJ_NET_ERROR_NO_ANSWER;
  const uint8_t flags1 = msg[2];
  const uint8_t flags2 = msg[3];
  const bool response = flags1 & 0x80;
  const int opcode = (flags1 >> 3) & 0xF;
  const bool truncated = flags1 & 0x02;
  const int rcode = flags2 & 0xF;
  const int qdcount = rd16(msg + 4);
  if (!response || opcode != 0 || qdcount != 1) return TEJ_NET_ERROR_BAD_ANSWER;
  switch (rcode) {
    case 0:
      // Truncation matters only for a successful reply; with acceptTruncated set, the records that
      // did fit are parsed as usual.
      if (truncated && !req.acceptTruncated) {
        *outcome = kDnsTruncated;
        return TEJ_NET_ERROR_BAD_ANSWER;
      }
      break;
    case 1:
      *outcome = kDnsFinal;
      return TEJ_NET_ERROR_DNS_FORMERR;
    case 2:
      *outcome = kDnsNextServer;
      return TEJ_NET_ERROR_DNS_SERVFAIL;
    case 3:
      *outcome = kDnsFinal;
      return TEJ_NET_ERROR_DNS_NXDOMAIN;
    case 4:
      *outcome = kDnsFinal;
      return TEJ_NET_ERROR_DNS_NOTIMP;
    case 5:
      *outcome = kDnsFinal;
      return TEJ_NET_ERROR_DNS_REFUSED;
    default:
      return TEJ_NET_ERROR_BAD_ANSWER;
  }
  return kDnsHeaderSize;
}

int32_t skip_question_section(const uint8_t* msg, int len, const char* name) {
  const int pos = kDnsHeaderSize;
  const int32_t eq = dns_name_equals(msg, len, pos, name);
  if (eq < 0) return eq;
  if (eq == 0) return TEJ_NET_ERROR_BAD_ANSWER;
  const int32_t next = dns_decode_name(msg, len, pos, nullptr, 0);
  if (next < 0) return next;
  if (next + 4 > len) return TEJ_NET_ERROR_SHORT;
  return next + 4;
}

int32_t parse_answer_section(const uint8_t* msg, int len, int pos, const DnsAnswerRequest& req, int* outcome) {
  const int ancount = rd16(msg + 6);
  // Starts as the asked name and moves to the target of each matching CNAME, so a record is
  // compared with the name reached by the records before it.
  const char* current = req.name;
  for (int i = 0; i < ancount; ++i) {
    const int32_t eq = dns_name_equals(msg, len, pos, current);
    if (eq < 0) return eq;
    const int32_t next = dns_decode_name(msg, len, pos, nullptr, 0);
    if (next < 0) return next;
    pos = next;
    // The fixed part after the name takes ten bytes: type 2, class 2, time to live 4, data length
    // 2.
    if (pos + 10 > len) return TEJ_NET_ERROR_SHORT;
    const uint16_t type = rd16(msg + pos);
    const uint16_t klass = rd16(msg + pos + 2);
    const int rdlen = rd16(msg + pos + 8);
    const int data = pos + 10;
    if (data + rdlen > len) return TEJ_NET_ERROR_SHORT;
    pos = data + rdlen;
    if (eq == 0 || klass != 1) continue;
    if (type == kDnsTypeA) {
      if (rdlen != 4 || !req.addr) return TEJ_NET_ERROR_BAD_ANSWER;
      std::memcpy(&req.addr->s_addr, msg + data, 4);
      *outcome = kDnsFinal;
      return 0;
    }
    if (type == kDnsTypePtr) {
      if (!req.hostname || req.hostnameSize < 1) return TEJ_NET_ERROR_BAD_ANSWER;
      const int32_t r = dns_decode_name(msg, len, data, req.hostname, req.hostnameSize);
      if (r < 0) return r;
      if (r > data + rdlen) return TEJ_NET_ERROR_BAD_ANSWER;
      *outcome = kDnsFinal;
      return 0;
    }
    if (type == kDnsTypeCname) {
      if (!req.scratch || req.scratchSize < 2) return TEJ_NET_ERROR_SHORT;
      // Overwriting scratch while current may point to it does no harm, as the comparison for this
      // record is already done.
      const int32_t r = dns_decode_name(msg, len, data, req.scratch, req.scratchSize);
      if (r < 0) return r;
      current = req.scratch;
    }
  }
  *outcome = kDnsFinal;
  return TEJ_NET_ERROR_DNS_NODATA;
}

int32_t dns_parse_answer(const uint8_t* msg, int len, const DnsAnswerRequest& req, int* outcome) {
  int32_t pos = parse_dns_header(msg, len, req, outcome);
  if (pos >= 0) pos = skip_question_section(msg, len, req.name);
  if (pos < 0) return pos;
  return parse_answer_section(msg, len, pos, req, outcome);
}
