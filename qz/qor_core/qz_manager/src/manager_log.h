// Log lines of the account manager: a "[tag\t] function() " head, then the message.
#pragma once
#include <cstdio>

#define QZMGR_LOG(tag, ...)                      \
  do {                                           \
    std::printf("[%s\t] %s() ", tag, __func__);  \
    std::printf(__VA_ARGS__);                    \
    std::fflush(stdout);                         \
  } while (0)
