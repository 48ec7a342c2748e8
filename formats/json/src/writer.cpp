// The JSON writer: compact text of a value tree, appended to a library string, and the
// short text form of a single value.
#include <bit>
#include <cstdint>
#include <cstring>

#include "text_format.h"
#include "value_access.h"

namespace tej::Json {

namespace {

using detail::ValueAccess;

// The built-in receiver: the whole text accumulates in the output string.
struct StringDataReceiver {
  static int cbReceive(String&, void*) { return 0; }
};

// Marks (high bit of the byte) the bytes that end a run of plain string bytes: control
// bytes, '"', '/', '\\' and 0x7F, in eight bytes loaded with the first byte lowest. A
// borrow can mark a byte above a marked one, so only the lowest mark is exact.
inline uint64_t escapeMarks(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return below20 | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '/')) | zeroByte(w ^ (kOnes * '\\')) |
         zeroByte(w ^ (kOnes * 0x7F));
}

inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The first byte at or after p that needs an escape, or end.
inline const unsigned char* scanPlain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t m = escapeMarks(load8(p));
    if (m != 0) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  while (p < end && detail::kEscape.v[*p] == 0) ++p;
  return p;
}
class Writer {
 public:
  Writer(String& out, SerializeCallBack callback, void* userData)
      : m_out(out), m_callback(callback), m_userData(userData),
        m_builtin(callback == &StringDataReceiver::cbReceive) {}

  // Writes one value and what it holds, after recording its parent (none for the top
  // value, which becomes a root); the result of the last callback, or the first negative one.
  int serialize_internal(Value& v, const Value* parent);
  void flush() {
    if (m_used != 0) m_out.append(m_buf, m_used);
    m_used = 0;
  }

 private:
  static constexpr size_t kBufferSize = 8192;

  int call() {
    if (m_builtin) return 0;
    flush();
    return m_callback(m_out, m_userData);
  }
  void put(char c) {
    if (m_used == kBufferSize) flush();
    m_buf[m_used++] = c;
  }
  void put(const char* p, size_t n) {
    if (n > kBufferSize - m_used) {
      flush();
      if (n > kBufferSize) {
        m_out.append(p, n);
        return;
      }
    }
    std::memcpy(m_buf + m_used, p, n);
    m_used += n;
  }
  // Room for `n` bytes written directly into the buffer (n well below the buffer size).
  char* reserve(size_t n) {
    if (n > kBufferSize - m_used) flush();
    return m_buf + m_used;
  }
  // The escaped bytes of a string or a member name.
  void escapeString(const char* text, size_t n);
  // The escaped text between its two quotes.
  void serializeString(const char* text, size_t n) {
    put('"');
    escapeString(text, n);
    put('"');
  }
  void putScalar(const Value& v);

  String& m_out;
  SerializeCallBack m_callback;
  void* m_userData;
  bool m_builtin;
  size_t m_used = 0;
  char m_buf[kBufferSize];
};

void Writer::escapeString(const char* text, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  while (p < end) {
    const unsigned char* run = p;
    p = scanPlain(p, end);
    if (p != run) put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p++;
    unsigned char e = detail::kEscape.v[c];
    if (e == 'u') {
      char* o = reserve(6);
      o[0] = '\\';
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      m_used += 6;
    } else {
      char* o = reserve(2);
      o[0] = '\\';
      o[1] = static_cast<char>(e);
      m_used += 2;
    }
  }
}

void Writer::putScalar(const Value& v) {
  char* o = reserve(detail::kNumberTextMax);
  char* end = o;
  switch (v.getType()) {
    case kValueTypeBoolean:
      if (ValueAccess::boolean(v)) {
        std::memcpy(o, "true", 4);
        end = o + 4;
      } else {
        std::memcpy(o, "false", 5);
        end = o + 5;
      }
      break;
    case kValueTypeInteger: end = detail::formatInteger(static_cast<long long>(ValueAccess::bits(v)), o); break;
    case kValueTypeUInteger: end = detail::formatUInteger(ValueAccess::bits(v), o); break;
    case kValueTypeReal: end = detail::formatRealJson(ValueAccess::real(v), o); break;
    default:
      std::memcpy(o, "null", 4);
      end = o + 4;
      break;
  }
  m_used += static_cast<size_t>(end - o);
}

int Writer::serialize_internal(Value& v, const Value* parent) {
  ValueAccess::recordParent(v, parent);
  switch (v.getType()) {
    case kValueTypeString: {
      const String& s = ValueAccess::string(v);
      serializeString(s.data(), s.size());
      break;
    }
    case kValueTypeArray: {
      put('[');
      int r = call();
      if (r < 0) return r;
      bool first = true;
      for (Value& element : ValueAccess::array(v)) {
        if (!first) put(',');
        first = false;
        r = serialize_internal(element, &v);
        if (r < 0) return r;
      }
      put(']');
      break;
    }
    case kValueTypeObject: {
      put('{');
      int r = call();
      if (r < 0) return r;
      bool first = true;
      for (auto& member : ValueAccess::object(v)) {
        if (!first) put(',');
        first = false;
        serializeString(member.first.data(), member.first.size());
        put(':');
        r = serialize_internal(member.second, &v);
        if (r < 0) return r;
      }
      put('}');
      break;
    }
    default: putScalar(v); break;
  }
  return call();
}

}  // namespace

int Value::serialize(String& out, SerializeCallBack callback, void* userData) {
  if (s_initparam == nullptr) return kErrorNotInitialized;
  Writer writer(out, callback, userData);
  int r;
  try {
    r = writer.serialize_internal(*this, nullptr);
  } catch (...) {
    writer.flush();
    throw;
  }
  writer.flush();
  return r;
}

int Value::serialize(String& out) { return serialize(out, &StringDataReceiver::cbReceive, nullptr); }

void Value::toString(String& out) const {
  char buf[detail::kNumberTextMax];
  char* end = buf;
  switch (m_type) {
    case kValueTypeNull: out.append("null", 4); return;
    case kValueTypeBoolean:
      if (m_payload.b) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case kValueTypeInteger: end = detail::formatInteger(static_cast<long long>(m_payload.u), buf); break;
    case kValueTypeUInteger: end = detail::formatUInteger(m_payload.u, buf); break;
    case kValueTypeReal: end = detail::formatReal(m_payload.d, buf); break;
    case kValueTypeString: out.append(*m_payload.s); return;
    case kValueTypeArray: out.append("array", 5); return;
    case kValueTypeObject: out.append("object", 6); return;
  }
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace tej::Json
