/*
 * Turns an XML update list, fed in pieces, into the versions, labels, image data and force-update
 * requirements held by four objects of the caller. UpdateListParser owns the XML engine and an
 * UpdateListProcessor, whose callbacks the engine runs for tags and text. The processor is a state
 * machine: it skips to the first region whose id equals the region text, fills the objects as tags
 * arrive and collects an image's URL until that image closes. The first error is kept and makes
 * the later tag callbacks return 1. Initialize must come before Parser, and Finalize hands back
 * the stored result.
 */
#include "updater/update_list_parser.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/registry.h"
#include "updater/registry_keys.h"
#include "xml/kvro_result.h"
#include "updater/result.h"

namespace tej::Updater::Checker {
namespace {

using tej::kVro::AttributeList;

// An attribute's value; false when the tag does not carry it.
bool attribute(const AttributeList& attributes, const char* name, std::string_view* value) {
  const tej::kVro::Attr* a = attributes.GetAttribute(name, int32_t(std::strlen(name)));
  if (a == nullptr) return false;
  // An attribute that is present with a null or empty value still returns true, with an empty view
  // on a literal and never on null. The view borrows the value's storage; nothing is copied.
  int32_t n = a->GetValueLength();
  *value = std::string_view(a->GetValue() != nullptr && n > 0 ? a->GetValue() : "", n > 0 ? size_t(n) : 0);
  return true;
}

// A required version attribute.
bool versionAttribute(const AttributeList& attributes, const char* name, uint32_t* out) {
  std::string_view text;
  return attribute(attributes, name, &text) && convertSystemVersion(text.data(), text.size(), out) == 0;
}

// The sign test comes first because a negative length cast to size_t would become a huge one.
bool is(const char* name, int length, std::string_view expected) {
  return length >= 0 && std::string_view(name, size_t(length)) == expected;
}

// An image size: a decimal byte count kept in 64 bits. Empty or absent means 0.
bool parseSize(std::string_view text, uint64_t* out) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161 a digit 5 gives
    // the largest 64-bit value and passes, while a digit 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

constexpr const char* kBlanks = " \t\r\n";
// The most attributes one tag of the list may carry (the list's tags name at most three).
constexpr int32_t kMaxListAttributes = 128;

}  // namespace

// Codes 385 to 399 index the table from 0: 388 gives "us" and 399 gives "br". The null slots, 397
// and 398, and codes outside the range answer "jp" with known set to false, so a caller can tell
// the real "jp" (387) from the fallback.
const char* listRegionTextForCode(int32_t code, bool* known) {
  static constexpr const char* kTexts[] = {"257", "258", "jp", "us", "eu", "kr", "uk",
                                           "mx",  "au",  "sa", "tw", "ru", nullptr, nullptr, "br"};
  *known = false;
  if (code >= 385 && code <= 399 && kTexts[code - 385] != nullptr) {
    *known = true;
    return kTexts[code - 385];
  }
  return "jp";
}

std::string unitListRegionText() {
  int32_t code = 0;
  int32_t r = tejRegMgrGetInt(kRegKeyRegionCode, &code);
  if (r != 0) {
    std::printf("[ERROR]tejRegMgrGetInt() : %x\n", unsigned(r));
    return "jp";
  }
  bool known = false;
  const char* text = listRegionTextForCode(code, &known);
  if (!known) std::printf("[ERROR]unknonw vtcode : %x\n", unsigned(code));
  return text;
}

// Packs the parts into 8, 12 and 12 bits. "4.5.1" becomes 0x4, 0x500 and 0x100, hence 0x04500100,
// while "4.5" keeps 0x5 as its second part and gives 0x04005000. A text that is empty but not null
// gives 0 and succeeds; on failure *out is left alone.
int32_t convertSystemVersion(const char* text, size_t length, uint32_t* out) {
  if (text == nullptr || out == nullptr) return result::kBadVersionText;
  // Each decimal digit is one nibble. A second or third part of one or two digits is
  // widened to three when a '.' ends it; at the end, only the third part is widened, so
  // a text that stops after its second part keeps that part as written.
  uint32_t parts[3] = {0, 0, 0};
  int current = 0;
  int digits = 0;
  // Reads at most ten characters, enough for a form such as "04.500.000"; what follows them is
  // ignored, not refused.
  for (size_t i = 0; i < length && i < 10 && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      parts[current] = parts[current] * 16 + uint32_t(c - '0');
      ++digits;
    } else if (c == '.') {
      if (current > 0 && digits <= 2) parts[current] <<= 4 * (3 - digits);
      if (current == 2) return result::kBadVersionText;
      ++current;
      digits = 0;
    } else {
      return result::kBadVersionText;
    }
  }
  if (digits <= 2) parts[2] <<= 4 * (3 - digits);
  *out = parts[0] << 24 | parts[1] << 12 | parts[2];
  return result::kOk;
}

// Text made up only of the given characters comes back empty; without that early exit, substr
// would start at npos and throw. Past it, last is at least first, so one character or more is
// kept.
std::string string_trim(const std::string& text, const char* characters) {
  size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// ---- processor ------------------------------------------------------------------

int32_t UpdateListProcessor::Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery,
                                        ForceUpdate* force) {
  return Initialize(system, systemEx, recovery, force, unitListRegionText());
}

// Resets the state, the result and the image buffers for a new list. The four objects are only
// pointed at, so they must outlive the parse, and what they already hold is not cleared here.
int32_t UpdateListProcessor::Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery,
                                        ForceUpdate* force, const std::string& regionText) {
  system_ = system;
  systemEx_ = systemEx;
  recovery_ = recovery;
  force_ = force;
  regionText_ = regionText;
  result_ = 0;
  regionMatched_ = false;
  state_ = kBeforeRoot;
  systemType_ = systemExType_ = 0;
  unexpectedChild_ = false;
  systemImage_ = systemExImage_ = recoveryImage_ = Image{};
  return result::kOk;
}

// Only the first code is kept, so a later one cannot hide the cause. The handlers return the 1 to
// the engine, and UpdateListParser::Parser then replaces the engine's general callback error with
// the stored code.
int UpdateListProcessor::fail(int32_t code) {
  if (result_ == 0) result_ = code;
  return 1;
}

// A missing attribute counts as "full", but an empty one is refused, since it matches neither
// word.
int32_t UpdateListProcessor::readUpdateType(AttributeList& attributes, int32_t* type) {
  std::string_view text;
  if (!attribute(attributes, "update_type", &text) || text == "full") {
    *type = UpdateData::kTypeFull;
  } else if (text == "patch") {
    *type = UpdateData::kTypePatch;
  } else {
    std::printf("[ERROR]update_type : %.*s\n", int(text.size() > 64 ? 64 : text.size()), text.data());
    return result::kBadUpdateType;
  }
  return result::kOk;
}

// Opens the buffer that characters() fills while inImage is set. The URL and size are cleared
// first so that nothing left from another image is mixed in.
int UpdateListProcessor::readImageStart(Image& image, AttributeList& attributes) {
  image.inImage = true;
  image.url.clear();
  image.size = 0;
  std::string_view text;
  if (attribute(attributes, "size", &text) && !parseSize(text, &image.size)) {
    std::printf("[ERROR]image size is not a byte count\n");
    return fail(result::kXubInvalid);
  }
  return 0;
}

// The URL is trimmed only now, when its pieces have all arrived. A second image in the same
// package has no effect: its start tag falls into the default case of startElement, so inImage
// stays false and its close does nothing here.
void UpdateListProcessor::finishImage(Image& image, BaseXub* xub, int32_t type) {
  if (image.inImage) {
    xub->SetUpdateData(type, image.size, string_trim(image.url, kBlanks));
    image.url.clear();
    image.size = 0;
  }
  image.inImage = false;
}

int UpdateListProcessor::startElement(void*, const char* name, int n, AttributeList& attributes) {
  if (result_ != 0) return 1;
  std::string_view text;
  switch (state_) {
    case kBeforeRoot:
      if (!is(name, n, "update_data_list")) return fail(result::kNotUpdateList);
      state_ = kInList;
      return 0;
    case kInList:
      // Tags inside a region that did not match also land here and are skipped, as no state is
      // entered for them. After the first match, later regions are passed over without a look at
      // their id.
      if (!is(name, n, "region") || regionMatched_) return 0;
      if (!attribute(attributes, "id", &text)) return fail(result::kRegionWithoutId);
      if (text == regionText_) {
        regionMatched_ = true;
        state_ = kInRegion;
      }
      return 0;
    case kInRegion:
      if (is(name, n, "force_update")) {
        state_ = kInForceUpdate;
      } else if (is(name, n, "system_xub")) {
        state_ = kInSystemXub;
        uint32_t version = 0;
        if (!attribute(attributes, "version", &text) || convertSystemVersion(text.data(), text.size(), &version) != 0)
          return fail(result::kBadSystemXub);
        system_->SetVersion(version);
        std::string_view label;
        // At this point text still holds the version as written, so a package without a label is
        // labelled with its version text.
        if (attribute(attributes, "label", &label)) text = label;
        system_->SetLabel(text.data(), text.size());
      } else if (is(name, n, "system_ex_xub")) {
        state_ = kInSystemExXub;
        std::string_view id, label;
        uint32_t version = 0;
        // The three attributes are checked before the first setter runs, so a bad tag leaves
        // systemEx_ untouched.
        if (!attribute(attributes, "id", &id) || !versionAttribute(attributes, "version", &version) ||
            !attribute(attributes, "label", &label))
          return fail(result::kBadSystemExXub);
        systemEx_->SetProductId(id.data(), id.size());
        systemEx_->SetVersion(version);
        systemEx_->SetLabel(label.data(), label.size());
      } else if (is(name, n, "recovery_xub")) {
        state_ = kInRecoveryXub;
        if (attribute(attributes, "type", &text)) recovery_->SetRecoveryType(text.data(), text.size());
      }
      return 0;
    case kInForceUpdate:
      if (is(name, n, "system")) {
        state_ = kInForceSystem;
        uint32_t a = 0, b = 0;
        if (!versionAttribute(attributes, "level0_system_version", &a) ||
            !versionAttribute(attributes, "level1_system_version", &b))
          return fail(result::kBadForceSystem);
        force_->SetSystemRequirement(a, b);
      } else if (is(name, n, "system_ex")) {
        // The id has to be present, but only the two versions are passed on. The state stays
        // kInForceUpdate, so the close of this tag needs no handling.
        uint32_t c = 0, d = 0;
        if (!attribute(attributes, "id", &text) || !versionAttribute(attributes, "level1_system_version", &c) ||
            !versionAttribute(attributes, "level2_system_version", &d))
          return fail(result::kBadForceSystemEx);
        force_->SetSystemExRequirement(c, d);
      }
      return 0;
    case kInForceSystem:
      if (is(name, n, "product_requirement")) {
        uint32_t l3 = 0, l4 = 0;
        if (!attribute(attributes, "id", &text) || !versionAttribute(attributes, "level1_system_version", &l3) ||
            !versionAttribute(attributes, "level2_system_version", &l4))
          return fail(result::kBadProductRequirement);
        force_->SetProductRequirement(text.data(), text.size(), l3, l4);
      }
      return 0;
    case kInSystemXub:
      if (!is(name, n, "update_data")) {
        // Another child is let through at its start tag, but the flag turns an update_data nested
        // in it into kUnexpectedChild. If the child closes first, endElement fails with
        // kPackageWithoutImage.
        unexpectedChild_ = true;
        return 0;
      }
      if (unexpectedChild_) return fail(result::kUnexpectedChild);
      state_ = kInSystemData;
      if (int32_t r = readUpdateType(attributes, &systemType_); r != 0) return fail(r);
      return 0;
    case kInSystemExXub:
      if (!is(name, n, "update_data")) return fail(result::kUnexpectedChild);
      state_ = kInSystemExData;
      if (int32_t r = readUpdateType(attributes, &systemExType_); r != 0) return fail(r);
      return 0;
    case kInRecoveryXub:
      if (is(name, n, "preinst_xub")) {
        if (!attribute(attributes, "version", &text)) return fail(result::kBadPreinstXub);
        recovery_->SetPreinstVersion(text.data(), text.size());
      } else if (is(name, n, "system_xub")) {
        std::string_view label;
        uint32_t version = 0;
        if (!versionAttribute(attributes, "version", &version) || !attribute(attributes, "label", &label))
          return fail(result::kBadSystemXub);
        recovery_->SetVersion(version);
        recovery_->SetSystemLabel(label.data(), label.size());
      } else if (is(name, n, "system_ex_xub")) {
        // Each attribute is stored when present; any missing one fails after the others.
        bool complete = true;
        if (attribute(attributes, "id", &text)) recovery_->SetSystemExProductId(text.data(), text.size());
        else complete = false;
        if (attribute(attributes, "version", &text)) recovery_->SetSystemExVersion(text.data(), text.size());
        else complete = false;
        if (attribute(attributes, "label", &text)) recovery_->SetSystemExLabel(text.data(), text.size());
        else complete = false;
        if (!complete) return fail(result::kBadSystemExXub);
      } else if (is(name, n, "image")) {
        state_ = kAfterRecoveryImage;
        return readImageStart(recoveryImage_, attributes);
      }
      return 0;
    case kInSystemData:
      if (is(name, n, "image")) {
        state_ = kAfterSystemImage;
        return readImageStart(systemImage_, attributes);
      }
      return 0;
    case kInSystemExData:
      if (is(name, n, "image")) {
        state_ = kAfterSystemExImage;
        return readImageStart(systemExImage_, attributes);
      }
      return 0;
    default:
      return 0;
  }
}

int UpdateListProcessor::endElement(void*, const char* name, int n) {
  if (result_ != 0) return 1;
  switch (state_) {
    case kInList:
      if (is(name, n, "update_data_list")) {
        state_ = kBeforeRoot;
        // Only the close of the root settles that no region matched, so a list cut off before it
        // does not report kNoRegionMatched.
        if (!regionMatched_) return fail(result::kNoRegionMatched);
      }
      return 0;
    case kInRegion:
      if (is(name, n, "region")) state_ = kInList;
      return 0;
    case kInForceUpdate:
      if (is(name, n, "force_update")) state_ = kInRegion;
      return 0;
    case kInForceSystem:
      if (is(name, n, "system")) state_ = kInForceUpdate;
      else if (is(name, n, "force_update")) state_ = kInRegion;
      return 0;
    case kInSystemXub:
    case kInSystemExXub:
    case kInSystemData:
    case kInSystemExData:
      // No image has started in these states, so any end tag, even that of an unrelated child,
      // ends the parse with this error.
      return fail(result::kPackageWithoutImage);
    case kAfterSystemImage:
      if (is(name, n, "image")) finishImage(systemImage_, system_, systemType_);
      else if (is(name, n, "system_xub")) state_ = kInRegion;
      return 0;
    case kAfterSystemExImage:
      if (is(name, n, "image")) finishImage(systemExImage_, systemEx_, systemExType_);
      else if (is(name, n, "system_ex_xub")) state_ = kInRegion;
      return 0;
    case kAfterRecoveryImage:
      if (is(name, n, "image")) finishImage(recoveryImage_, recovery_, UpdateData::kTypeRecovery);
      else if (is(name, n, "recovery_xub")) state_ = kInRegion;
      return 0;
    default:
      return 0;
  }
}

int UpdateListProcessor::characters(void*, const char* text, int length) {
  if (result_ != 0) return 1;
  if (length <= 0) return 0;
  Image* image = systemImage_.inImage     ? &systemImage_
                 : systemExImage_.inImage ? &systemExImage_
                 : recoveryImage_.inImage ? &recoveryImage_
                                          : nullptr;
  if (image == nullptr) return 0;
  // The limit covers the raw text, including blanks around the URL, since trimming comes later.
  // Exactly kXubTextSize characters still pass.
  if (image->url.size() + size_t(length) > kXubTextSize) {
    std::printf("[ERROR]image URL longer than %zu characters\n", kXubTextSize);
    return fail(result::kUrlTooLong);
  }
  image->url.append(text, size_t(length));
  return 0;
}

// The text joins the same URL buffer as ordinary characters. A failure is not returned here, but
// fail() has stored it, so the next tag callback returns 1 and GetResult shows the code.
int UpdateListProcessor::entityData(void* userData, int, const char* text, int length) {
  characters(userData, text, length);
  return 0;
}

// ---- parser ---------------------------------------------------------------------

UpdateListParser::~UpdateListParser() { Finalize(); }

// A failure after the first check leaves both pointers empty again, so Initialize can be retried.
// After success they stay set, and a second Initialize is refused until Finalize has run.
int32_t UpdateListParser::start() {
  if (parser_ || processor_) {
    std::printf("[ERROR]m_parser or m_updateListProcessor is not NULL\n");
    return result::kParserAlreadyInitialized;
  }
  parser_.reset(new (std::nothrow) tej::kVro::SAX::Parser());
  if (!parser_) {
    std::printf("[ERROR]new Parser() : Memory error.\n");
    return result::kNoRecord;
  }
  if (int r = parser_->Initialize(nullptr); r != 0) {
    std::printf("[ERROR]Parser::Initialize() failed : %x\n", unsigned(r));
    parser_.reset();
    return r;
  }
  parser_->SetResolveEntity(true);
  parser_->SkipIgnorableWhiteSpace(true);
  // The list comes from outside: a tag carries at most the engine's per-element number of
  // attributes, checked while the tag is read, so a hostile tag cannot take the heap the
  // XML engine shares with the transfer engine.
  parser_->SetMaxAttributes(kMaxListAttributes);
  processor_.reset(new (std::nothrow) UpdateListProcessor());
  if (!processor_) {
    std::printf("[ERROR]new UpdateListProcessor() : Memory error.\n");
    parser_->Terminate();
    parser_.reset();
    return result::kNoRecord;
  }
  return result::kOk;
}

int32_t UpdateListParser::Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery,
                                     ForceUpdate* force) {
  return Initialize(system, systemEx, recovery, force, unitListRegionText());
}

int32_t UpdateListParser::Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery,
                                     ForceUpdate* force, const std::string& regionText) {
  if (system == nullptr || systemEx == nullptr || recovery == nullptr || force == nullptr) return result::kNoRecord;
  if (int32_t r = start(); r != 0) return r;
  processor_->Initialize(system, systemEx, recovery, force, regionText);
  parser_->SetHandler(processor_.get());
  return result::kOk;
}

int32_t UpdateListParser::Parser(const char* bytes, uint32_t length, bool last) {
  if (!parser_ || !processor_) return result::kNoProcessor;
  int r = parser_->Parse(bytes, length, last);
  if (r >= 0) return result::kOk;
  if (r == kvro_code::kSaxCallbackFailed) {
    // The engine only knows that a handler refused; the processor knows why. The stored code is
    // used only when negative, so a refusal cannot come back as the 0 of an unset result.
    int32_t stored = processor_->GetResult();
    return stored < 0 ? stored : r;
  }
  return r;
}

int32_t UpdateListParser::GetResult() const {
  return processor_ ? processor_->GetResult() : result::kNoProcessor;
}

// The result is read first because the reset destroys its holder. A second call finds both
// pointers empty and returns 0, so the destructor may follow an explicit Finalize.
int32_t UpdateListParser::Finalize() {
  int32_t r = processor_ ? processor_->GetResult() : 0;
  processor_.reset();
  if (parser_) {
    parser_->Terminate();
    parser_.reset();
  }
  return r;
}

}  // namespace tej::Updater::Checker
