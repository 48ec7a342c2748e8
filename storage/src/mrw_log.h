// The metadata library's log lines: every failure writes two lines to standard output,
// the failing operation's signature and source line, then the message.
#pragma once

#include <cstdio>

namespace tejMetadataReaderWriter::detail {

void logLine(const char* kind, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace tejMetadataReaderWriter::detail

#define MRW_ERROR(...) ::tejMetadataReaderWriter::detail::logLine("ERROR", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define MRW_MSG(...) ::tejMetadataReaderWriter::detail::logLine("MSG", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define MRW_WARNING(...) \
  ::tejMetadataReaderWriter::detail::logLine("WARNING", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
