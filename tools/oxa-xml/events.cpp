/*
 * Turns SAX callbacks into tagged, escaped lines in the caller's string. Character data is
 * gathered in text_ and written as one line when another line is due or the document ends, so
 * pieces delivered separately stay joined. Skipped text is gathered apart in pending_ until its
 * last piece arrives.
 */
#include "events.h"

#include "reading.h"
#include "xml/kvro_sax.h"

namespace oxa_xml_tool {

namespace {

void escaped(std::string& out, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += p[i]; break;
    }
  }
}

// Holds a reference to the output, so the string must outlive the handler.
class EventHandler : public tej::kVro::SAX::DocumentHandler {
 public:
  explicit EventHandler(std::string& out) : out_(out) {}

  int startDocument(void*) override { return 0; }
  int startElement(void*, const char* name, int length, tej::kVro::AttributeList& attrs) override {
    // Pending text comes before this tag in the document, so it must be written first.
    flushText();
    line('(', name, size_t(length));
    for (int i = 0; i < attrs.GetLength(); ++i) {
      const tej::kVro::Attr* a = attrs.GetAttribute(i);
      out_ += 'A';
      escaped(out_, a->GetName(), size_t(a->GetNameLength()));
      out_ += ' ';
      escaped(out_, a->GetValue(), size_t(a->GetValueLength()));
      out_ += '\n';
    }
    return 0;
  }
  int characters(void*, const char* text, int length) override {
    text_.append(text, size_t(length));
    return 0;
  }
  int endElement(void*, const char* name, int length) override {
    flushText();
    line(')', name, size_t(length));
    return 0;
  }
  int endDocument(void*) override {
    flushText();
    return 0;
  }
  int skippedText(void*, int kind, const char* text, int length) override {
    pending_.append(text, size_t(length));
    // Bit 0 of kind marks the last piece; until then the text only accumulates.
    if ((kind & 1) == 0) return 0;
    std::string whole;
    whole.swap(pending_);
    if (kind == kVroSkippedCdata) {
      // Cuts the closing "]]>" and joins the rest to the running text without a flush: "a", then
      // CDATA "b]]>", then "c" give the single line "-abc".
      text_.append(whole, 0, whole.size() >= 3 ? whole.size() - 3 : 0);
      return 0;
    }
    // Other skipped text ends the run, even a kind that writes no line itself.
    flushText();
    if (kind == kVroSkippedPI) {
      whole.resize(whole.size() >= 2 ? whole.size() - 2 : 0);
      auto [target, data] = splitPi(whole);
      line('?', target.data(), target.size(), data.data(), data.size());
    } else if (kind == kVroSkippedComment) {
      // Cuts the closing "-->"; a shorter text gives an empty comment.
      line('!', whole.data(), whole.size() >= 3 ? whole.size() - 3 : 0);
    }
    return 0;
  }
  int entityData(void*, int kind, const char* text, int length) override {
    // Other kinds write nothing and leave the text run unbroken.
    if (kind == kVroEntityDataOther) {
      flushText();
      line('&', text, size_t(length));
    }
    return 0;
  }
  int fatalError(void*, int) override { return 0; }

 private:
  void line(char tag, const char* p, size_t n, const char* more = nullptr, size_t moreLength = 0) {
    out_ += tag;
    escaped(out_, p, n);
    if (more != nullptr) {
      out_ += ' ';
      escaped(out_, more, moreLength);
    }
    out_ += '\n';
  }
  void flushText() {
    if (text_.empty()) return;
    line('-', text_.data(), text_.size());
    text_.clear();
  }

  std::string& out_;
  std::string text_;
  std::string pending_;
};

}  // namespace

int32_t listEvents(const std::string& text, std::string& out) {
  EventHandler handler(out);
  return parseWith(handler, text);
}

}  // namespace oxa_xml_tool
