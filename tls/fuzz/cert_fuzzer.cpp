// Feeds arbitrary bytes to the PEM-to-DER reader and, as PEM-converted DER and as raw
// DER, to the certificate getters (serial number, names and their entries, dates).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tls/ssl.h"

namespace {

// The static is initialised on the first call only, so one global init and one context serve all
// inputs of the process, and whatever an input leaves unfreed stays in that context's pool.
int32_t context() {
  static const int32_t ctx = [] {
    tejSslGlobalInit();
    return tejSslInit(0x40000);
  }();
  return ctx;
}

void inspectName(int32_t ctx, TejSslCertName* name) {
  if (name == nullptr) return;
  const int32_t count = tejSslGetNameEntryCount(ctx, name);
  // The loop deliberately runs one index too far: with count 2 it asks for 0 and 1, which must
  // succeed, and 2, which must fail. A negative count skips it.
  for (int32_t i = 0; i <= count; ++i) {
    char type[24];
    uint8_t value[32];
    uint32_t length = 0;
    const int32_t rc = tejSslGetNameEntryInfo(ctx, name, i, type, sizeof type, value, sizeof value, &length);
    if ((rc == 0) != (i < count)) abort();
  }
  tejSslFreeSslCertName(ctx, name);
}

void inspect(int32_t ctx, uint8_t* der, uint32_t size) {
  TejSslData cert{der, size};
  uint32_t length = 0;
  if (tejSslGetSerialNumber(ctx, &cert, nullptr, &length) == 0) {
    // The extra byte keeps serial.data() non-null when the reported length is 0.
    std::vector<uint8_t> serial(length + 1);
    uint32_t room = length;
    if (tejSslGetSerialNumber(ctx, &cert, serial.data(), &room) != 0 || room != length) abort();
  }
  inspectName(ctx, tejSslGetSubjectName(ctx, &cert));
  inspectName(ctx, tejSslGetIssuerName(ctx, &cert));
  TejRtcTick tick = 0;
  tejSslGetNotBefore(ctx, &cert, &tick);
  tejSslGetNotAfter(ctx, &cert, &tick);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t ctx = context();
  if (ctx <= 0) abort();
  std::vector<uint8_t> raw(data, data + size);
  inspect(ctx, raw.data(), static_cast<uint32_t>(raw.size()));
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t need = 0;
  if (tejSslConvertPemToDer(text, size, nullptr, 0, &need) != 0) return 0;
  if (need == 0) abort();
  // Room exactly as asked: the conversion must stay inside it.
  std::vector<uint8_t> der(need);
  uint32_t got = 0;
  // A failure here is an accepted outcome, since a size answer does not promise that the text
  // decodes.
  if (tejSslConvertPemToDer(text, size, der.data(), need, &got) != 0) return 0;
  // The size query promises at least one byte more than the DER, so even got equal to need breaks
  // it.
  if (got >= need) abort();
  inspect(ctx, der.data(), got);
  return 0;
}
