// Parameter store loader: arbitrary d0.pdb, d1.pdb and f0.pdb contents are read, listed
// and written over; every result must be a code, never a crash or a hang.
//
// Input: byte 0 bit 0 = the selector exists; bytes 1-2 (little-endian) = the length of
// d0.pdb (clamped); the rest is d0.pdb followed by d1.pdb.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzscratch::folder("param");
  if (size < 3) return 0;
  const bool selector = (data[0] & 1) != 0;
  size_t d0 = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  if (d0 > size) d0 = size;
  fuzzscratch::putFile(dir + "/d0.pdb", data, d0);
  fuzzscratch::putFile(dir + "/d1.pdb", data + d0, size - d0);
  ::unlink((dir + "/f0.pdb").c_str());
  if (selector) fuzzscratch::putFile(dir + "/f0.pdb", nullptr, 0);

  std::string listing;
  yra::dumpParamStore(1, "/.", &listing);
  {
    yra::YraParamExtraction reader(1, "/.");
    if (reader.open() == 0) {
      yra::yrastring text;
      reader.get(yra::param_key::kContentId, text);
      yra::YraToDoList todo;
      reader.get(yra::param_key::kToDoList, todo);
      unsigned long long v = 0;
      reader.get(yra::param_key::kTotalSize, v);
    }
  }
  {
    // A transaction over the damaged copy must fail cleanly or produce a readable store.
    yra::YraParamTransaction writer(1, "/.");
    if (writer.open() == 0 && writer.set(yra::param_key::kState, 2) == 0 &&
        writer.set(yra::param_key::kContentTitle, "title outgrowing its chunk") == 0) {
      writer.commit();
    }
  }
  yra::dumpParamStore(1, "/.", &listing);
  return 0;
}
