// Media types: the system's numeric media type ids, their MIME type texts and their file
// extensions, both ways. The tables are built once, on first use, under a once-guard.
#pragma once

#include <cstdint>
#include <string>

namespace tejMediaType {

inline constexpr uint32_t kImageJpeg = 0x20001;
inline constexpr uint32_t kVideoMp4 = 0x4000b;

struct StringDatas {
  std::string mimeType;
  std::string extension;
};

// 0 with the MIME type text of id; tejMediaType::result::kUnsupported (out untouched) when
// the id is not in the table.
int32_t getString(uint32_t id, std::string& out);
// 0 with the extension of id (without a dot); kUnsupported as above.
int32_t getExtension(uint32_t id, std::string& out);
// 0 with the id of a MIME type text that matches byte for byte; kUnsupported otherwise.
int32_t getInt(const std::string& mimeType, uint32_t& out);

}  // namespace tejMediaType
