/*
 * Translates error numbers between Linux and FreeBSD in both directions with one table, searched
 * forwards or backwards. Numbers without an entry pass unchanged up to 34 and become the I/O error
 * above that.
 */
#include "host/errno_map.h"

#include <cerrno>

namespace host {
namespace {

struct Pair {
  int linuxNo;
  int bsdNo;
};

// Numbers 1..34 are the same on both systems except 11 (Linux EAGAIN, FreeBSD EDEADLK);
// the table is searched before that rule.
constexpr Pair kPairs[] = {
    {EDEADLK, 11},
    {EAGAIN, 35},          {EINPROGRESS, 36},    {EALREADY, 37},      {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},    {EMSGSIZE, 40},       {EPROTOTYPE, 41},    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},   {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},     {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},
    {ENETUNREACH, 51},     {ENETRESET, 52},      {ECONNABORTED, 53},  {ECONNRESET, 54},
    {ENOBUFS, 55},         {EISCONN, 56},        {ENOTCONN, 57},      {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},      {ECONNREFUSED, 61},  {ELOOP, 62},
    {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},      {EHOSTUNREACH, 65},  {ENOTEMPTY, 66},
    {EUSERS, 68},          {EDQUOT, 69},         {ESTALE, 70},        {EREMOTE, 71},
    {ENOLCK, 77},          {ENOSYS, 78},         {EOVERFLOW, 84},     {ECANCELED, 85},
    {EIDRM, 82},           {ENOMSG, 83},         {EILSEQ, 86},        {EBADMSG, 89},
    {EMULTIHOP, 90},       {ENOLINK, 91},        {EPROTO, 92},        {ENOTSUP, 45},
};

}  // namespace

// Expects a positive number; zero or a negative one gives 0. EAGAIN (11) becomes 35 through the
// table, ENOENT (2) stays 2, and an unlisted number above 34 becomes 5.
int toBsdErrno(int linuxErrno) {
  if (linuxErrno <= 0) return 0;
  for (const Pair& p : kPairs) {
    if (p.linuxNo == linuxErrno) return p.bsdNo;
  }
  return linuxErrno <= 34 ? linuxErrno : 5;
}

// The first match wins: 45 appears twice, but EOPNOTSUPP and ENOTSUP are the same number on Linux.
int fromBsdErrno(int bsdErrno) {
  if (bsdErrno <= 0) return 0;
  for (const Pair& p : kPairs) {
    if (p.bsdNo == bsdErrno) return p.linuxNo;
  }
  return bsdErrno <= 34 ? bsdErrno : EIO;
}

// Positive, and valid only until another call changes errno.
int lastBsdErrno() { return toBsdErrno(errno); }

}  // namespace host
