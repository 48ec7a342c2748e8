/*
 * Turns parser callbacks into short strings, so a test can compare whole parses as text. Each
 * callback appends one raw entry, and events() later joins the pieces that depend on how the input
 * was cut. parseEvents runs a parser over the text in chunks, optionally saving and resuming
 * between them, and returns the joined events followed by the final result code.
 */
#include "event_recorder.h"

#include <cstdio>

#include "xml/kvro_mem.h"

namespace {

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace

// Returns 1 exactly at call number failAt_: with 3, the first two callbacks give 0 and the third
// gives 1. With failAt_ 0 nothing is counted.
int32_t EventRecorder::verdict() { return failAt_ != 0 && ++calls_ == failAt_ ? 1 : 0; }

int32_t EventRecorder::startDocument(void*) {
  raw_.push_back("start");
  return verdict();
}

int32_t EventRecorder::startElement(void*, const char* name, int32_t length, kVroAttrList& attrs) {
  std::string e = "<" + std::string(name, size_t(length));
  for (int32_t i = 0; i < attrs.Length(); ++i) {
    const kVroAttr* a = attrs.GetAttribute(i);
    e += " " + std::string(reinterpret_cast<const char*>(a->name()), size_t(a->nameLength())) + "=\"" +
         std::string(reinterpret_cast<const char*>(a->value()), size_t(a->valueLength())) + "\"";
  }
  raw_.push_back(e + ">");
  return verdict();
}

int32_t EventRecorder::characters(void*, const char* text, int32_t length) {
  raw_.push_back("T:" + std::string(text, size_t(length)));
  return verdict();
}

// Positioned text starts with P, not T, so events() leaves its pieces separate.
int32_t EventRecorder::characters(void*, const char* text, int32_t length, int32_t position) {
  raw_.push_back("P" + std::to_string(position) + ":" + std::string(text, size_t(length)));
  return verdict();
}

int32_t EventRecorder::endElement(void*, const char* name, int32_t length) {
  raw_.push_back("</" + std::string(name, size_t(length)) + ">");
  return verdict();
}

int32_t EventRecorder::endDocument(void*) {
  raw_.push_back("end");
  return verdict();
}

int32_t EventRecorder::skippedText(void*, int32_t kind, const char* text, int32_t length) {
  raw_.push_back("K" + std::to_string(kind) + ":" + std::string(text, size_t(length)));
  return verdict();
}

int32_t EventRecorder::entityData(void*, int32_t kind, const char* text, int32_t length) {
  raw_.push_back("E" + std::to_string(kind) + ":" + std::string(text, size_t(length)));
  return verdict();
}

// Recorded but not counted by verdict, so it does not shift the call at which a failure is due.
int32_t EventRecorder::fatalError(void*, kVResult code) {
  raw_.push_back("F:" + hex(uint32_t(code)));
  return 0;
}

// failAt_ is kept, so the next run fails at the same call again.
void EventRecorder::clear() {
  raw_.clear();
  calls_ = 0;
}

// Neighbouring text pieces become one event: "T:ab" and "T:c" give "T:abc". Any other event ends
// the run.
std::vector<std::string> EventRecorder::events() const {
  std::vector<std::string> out;
  bool inText = false;
  bool inSkipped = false;
  for (const std::string& r : raw_) {
    if (r.rfind("T:", 0) == 0) {
      if (inText) {
        out.back() += r.substr(2);
      } else {
        out.push_back(r);
      }
      inText = true;
      inSkipped = false;
      continue;
    }
    inText = false;
    if (r[0] == 'K') {
      size_t colon = r.find(':');
      int kind = std::stoi(r.substr(1, colon - 1));
      std::string text = r.substr(colon + 1);
      if (inSkipped) {
        // The joined event takes the kind of the latest piece: "K2:ab" followed by "K3:c" gives
        // "K3:abc".
        out.back() = "K" + std::to_string(kind) + ":" + out.back().substr(out.back().find(':') + 1) + text;
      } else {
        out.push_back("K" + std::to_string(kind) + ":" + text);
      }
      // An even kind leaves the run open for the next piece; an odd one closes it.
      inSkipped = (kind & 1) == 0;
      continue;
    }
    inSkipped = false;
    out.push_back(r);
  }
  // Empty text pieces leave empty text events behind.
  std::vector<std::string> cleaned;
  for (auto& e : out) {
    if (e != "T:") cleaned.push_back(e);
  }
  return cleaned;
}

std::string EventRecorder::joined() const {
  std::string s;
  for (const auto& e : events()) s += e + "\n";
  return s;
}

std::string parseEvents(const std::string& text, size_t chunk, bool saveResume, const ParseOptions& options) {
  tej::kVro::IncrementInstanceCount();
  std::string result;
  {
    kVroXMLParser parser;
    parser.Initialize();
    parser.SetResolveEntity(options.resolveEntity);
    parser.SetResolveAttributeEntity(options.resolveAttributeEntity);
    parser.SkipIgnorableWhiteSpace(options.skipWhiteSpace);
    parser.setPositionReporting(options.positions);
    EventRecorder recorder;
    parser.setProcessor(&recorder);
    // Chunk 0 means the whole text at once. Empty text still gets a step of 1 and one final Parse
    // call with no bytes.
    size_t step = chunk == 0 ? (text.empty() ? 1 : text.size()) : chunk;
    kVResult r = kvro_code::kMoreInput;
    size_t pos = 0;
    do {
      size_t n = std::min(step, text.size() - pos);
      std::string piece = text.substr(pos, n);  // a copy of its own: no reads beyond it
      pos += n;
      // Only the last piece is final: 5 bytes in chunks of 2 go in as 2, 2 and 1, with the flag
      // set on the third.
      r = parser.Parse(piece.data(), piece.size(), pos >= text.size());
      if (r == kvro_code::kMoreInput && saveResume) {
        int32_t slot = parser.SaveContext();
        if (slot < 0) return "SaveContext failed";
        // Another document on the same driver in between.
        EventRecorder other;
        parser.setProcessor(&other);
        parser.Parse("<other a='1'>x</other>", 22, true);
        // The recorder is not set again afterwards, so later events reach it only because Resume
        // brings back the saved processor.
        if (parser.Resume(uint32_t(slot)) != 0) return "Resume failed";
      }
    } while (r == kvro_code::kMoreInput && pos < text.size());
    result = recorder.joined() + "=" + hex(uint32_t(r));
    // The parser is ended, and leaves its block, before the engine's instance count is lowered.
    parser.Destroy();
  }
  tej::kVro::DecrementInstanceCount();
  return result;
}
