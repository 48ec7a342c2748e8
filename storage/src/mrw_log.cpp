#include "mrw_log.h"

#include <cstdarg>

namespace tejMetadataReaderWriter::detail {

void logLine(const char* kind, const char* function, int line, const char* format, ...) {
  std::printf("%s MetadataReaderWriter(%s %d):\n\t", kind, function, line);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace tejMetadataReaderWriter::detail
