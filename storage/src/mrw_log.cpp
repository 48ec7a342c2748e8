#include "mrw_log.h"

#include <cstdarg>

namespace tejMetadataReaderWriter::detail {

void logLine(const char* kind, const char* function, int line, const char* format, ...) {
  // One write of the whole record: another thread's output never lands inside it.
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof text)) text[sizeof text - 2] = '\n';  // a cut line still ends
  std::printf("%s MetadataReaderWriter(%s %d):\n\t%s", kind, function, line, text);
}

}  // namespace tejMetadataReaderWriter::detail
