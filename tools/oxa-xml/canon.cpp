/*
 * Turns XML text into one canonical string by appending to it as parser events arrive.
 * canonicalize ties a CanonHandler to the caller's string and parseWith drives the handler, so
 * output order is event order. Only skipped text is held back, in pending_, until its last piece
 * arrives. The string is not cleared first, and what was appended before a failure stays in it.
 */
#include "canon.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "reading.h"
#include "xml/kvro_sax.h"

namespace oxa_xml_tool {

namespace {

// Works byte by byte and never rescans its output, so "a&b" gives "a&amp;b"; bytes outside the
// switch, UTF-8 sequences included, pass unchanged.
void escape(std::string& out, const char* p, int n) {
  for (int i = 0; i < n; ++i) {
    char c = p[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c; break;
    }
  }
}

class CanonHandler : public tej::kVro::SAX::DocumentHandler {
 public:
  explicit CanonHandler(std::string& out) : out_(out) {}

  int startDocument(void*) override { return 0; }
  int startElement(void*, const char* name, int length, tej::kVro::AttributeList& attrs) override {
    std::vector<std::pair<std::string, std::string>> sorted;
    for (int i = 0; i < attrs.GetLength(); ++i) {
      const tej::kVro::Attr* a = attrs.GetAttribute(i);
      sorted.emplace_back(std::string(a->GetName(), size_t(a->GetNameLength())),
                          std::string(a->GetValue(), size_t(a->GetValueLength())));
    }
    // Pairs compare by name, then value, in byte order, so "B" comes before "a".
    std::sort(sorted.begin(), sorted.end());
    out_ += '<';
    out_.append(name, size_t(length));
    for (const auto& [n, v] : sorted) {
      out_ += ' ';
      out_ += n;
      out_ += "=\"";
      escape(out_, v.data(), int(v.size()));
      out_ += '"';
    }
    out_ += '>';
    return 0;
  }
  int characters(void*, const char* text, int length) override {
    escape(out_, text, length);
    return 0;
  }
  int endElement(void*, const char* name, int length) override {
    out_ += "</";
    out_.append(name, size_t(length));
    out_ += '>';
    return 0;
  }
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int kind, const char* text, int length) override {
    pending_.append(text, size_t(length));
    if ((kind & 1) == 0) return 0;  // more pieces follow
    std::string whole;
    // Empties pending_ for every kind, so dropped text cannot leak into the next section.
    whole.swap(pending_);
    if (kind == kVroSkippedCdata) {
      // The buffered text still ends with its terminator: "x]]>" becomes "x". The size check keeps
      // the unsigned subtraction from wrapping.
      if (whole.size() >= 3) whole.resize(whole.size() - 3);  // "]]>"
      escape(out_, whole.data(), int(whole.size()));
    } else if (kind == kVroSkippedPI) {
      if (whole.size() >= 2) whole.resize(whole.size() - 2);  // "?>"
      auto [target, data] = splitPi(whole);
      // The XML declaration comes through here as target "xml" and is dropped.
      if (target != "xml") out_ += "<?" + target + " " + data + "?>";
    }
    return 0;
  }
  int entityData(void*, int kind, const char* text, int length) override {
    // Written without escape, so the reference keeps its bare ampersand: "foo" gives "&foo;".
    if (kind == kVroEntityDataOther) {
      out_ += '&';
      out_.append(text, size_t(length));
      out_ += ';';
    }
    return 0;
  }
  int fatalError(void*, int) override { return 0; }

 private:
  std::string& out_;
  std::string pending_;
};

}  // namespace

int32_t canonicalize(const std::string& text, std::string& out) {
  CanonHandler handler(out);
  return parseWith(handler, text);
}

}  // namespace oxa_xml_tool
