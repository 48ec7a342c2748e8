// Task values read back from outside: task folder names, content ids and patch versions
// from stores and package headers, and paths combined and normalised under the engine's
// roots. Every input must end in a result code, never a crash, and every accepted value
// must keep the rules it was accepted by.
//
// Input: byte 0 picks where the rest is split into two texts (rest length scaled).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "yra/yra_heap.h"
#include "yra/yra_task_path.h"
#include "yra/yra_task_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName) == 0;
  if (!started || size == 0 || size > 4096) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.size() * data[0] / 255;
  const yra::yrastring a(rest.data(), cut);
  const yra::yrastring b(rest.data() + cut, rest.size() - cut);

  int32_t id = 0;
  if (yra::YraTaskValueCnv::ConvertStringToTaskId(a, id) == 0) {
    yra::yrastring back;
    if (yra::YraTaskValueCnv::ConvertTaskIdToString(id, back) != 0 || back.size() != 8) std::abort();
  }
  yra::YraTaskContentId content;
  if (content.Assign(a) == 0) {
    yra::yrastring title;
    if (content.text().size() != 36 || content.GetTitleId(title) != 0 || title.find('/') != yra::yrastring::npos) {
      std::abort();
    }
  }
  yra::YraTaskPatchVersion version;
  if (version.Assign(b) == 0 && version.text().size() != 5) std::abort();

  yra::yrastring out;
  yra::YraTaskPathUtil::CombinePath(a, b, out);
  yra::YraTaskPathUtil::ChangeExtension(a, b, out);
  yra::YraTaskPathUtil::ChangeDirectoryName(a, b, out);
  yra::YraTaskPathUtil::GetFileNameWithoutExtension(a, out);
  // A name joined under a root never leaves it.
  if (yra::YraTaskPathUtil::GetAppDirectoryName(b, out) == 0 &&
      !yra::YraTaskValueValidator::isUnderRoot(out.c_str(), "/user/app")) {
    std::abort();
  }
  if (yra::YraTaskPathUtil::GetFullPath(1, b, out) == 0 &&
      !yra::YraTaskValueValidator::isUnderRoot(out.c_str(), "/user/zovi/task/00000001")) {
    std::abort();
  }
  const std::string url(a.c_str());
  if (yra::YraTaskValueValidator::isValidContentUrl(url.c_str()) && url.compare(0, 4, "http") != 0 &&
      url.compare(0, 5, "/mnt/") != 0) {
    std::abort();
  }
  return 0;
}
