// The update-list reader: a SAX handler with a state machine over the element nesting
// that fills the four records of a system update check from the list of the unit's
// region, fed in chunks as the list arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "updater/xub.h"
#include "xml/kvro_sax.h"

namespace tej::Updater::Checker {

// The region text the list names the unit's region by, for a region code; an unknown
// code gives "jp" and sets *known to false.
const char* listRegionTextForCode(int32_t code, bool* known);
// The unit's region text from the registry (unreadable key: "jp", with a log line).
std::string unitListRegionText();

// Reads a version text ("05.050.000", at most its first 10 characters) into the packed
// nibble form: two-digit major in the top byte, three-digit minor and third parts in 12
// bits each. A second part shorter than three digits is widened when a third follows
// ("05.05.0" equals "05.050.000"; "05.05" keeps 0x005). 0 or kBadVersionText (a character
// other than a digit or '.', or a fourth part).
int32_t convertSystemVersion(const char* text, size_t length, uint32_t* out);
// The text without leading and trailing characters of the set.
std::string string_trim(const std::string& text, const char* characters);

class UpdateListProcessor : public tej::kVro::SAX::DocumentHandler {
 public:
  enum State : int32_t {
    kBeforeRoot = 0,
    kInList = 1,
    kInRegion = 2,
    kInForceUpdate = 3,
    kInForceSystem = 4,
    kInSystemXub = 5,
    kInSystemExXub = 6,
    kInRecoveryXub = 7,
    kInSystemData = 8,
    kInSystemExData = 9,
    kAfterSystemImage = 10,
    kAfterSystemExImage = 11,
    kAfterRecoveryImage = 12,
  };

  int32_t Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery, ForceUpdate* force);
  // The same with the region text given (the registry is not read).
  int32_t Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery, ForceUpdate* force,
                     const std::string& regionText);

  int startDocument(void*) override { return 0; }
  int startElement(void* userData, const char* name, int nameLength, tej::kVro::AttributeList& attributes) override;
  int characters(void* userData, const char* text, int length) override;
  int endElement(void* userData, const char* name, int nameLength) override;
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int, const char*, int) override { return 0; }
  int entityData(void* userData, int kind, const char* text, int length) override;
  int fatalError(void*, int) override { return 0; }
  using tej::kVro::SAX::DocumentHandler::characters;

  int32_t GetResult() const { return result_; }
  int32_t state() const { return state_; }

 private:
  struct Image {
    bool inImage = false;
    uint64_t size = 0;
    std::string url;
  };
  int fail(int32_t code);
  int readImageStart(Image& image, tej::kVro::AttributeList& attributes);
  void finishImage(Image& image, BaseXub* xub, int32_t type);
  int32_t readUpdateType(tej::kVro::AttributeList& attributes, int32_t* type);

  int32_t result_ = 0;
  SystemXub* system_ = nullptr;
  SystemExXub* systemEx_ = nullptr;
  RecoveryXub* recovery_ = nullptr;
  ForceUpdate* force_ = nullptr;
  std::string regionText_;
  bool regionMatched_ = false;
  int32_t state_ = kBeforeRoot;
  int32_t systemType_ = 0;
  int32_t systemExType_ = 0;
  bool unexpectedChild_ = false;
  Image systemImage_;
  Image systemExImage_;
  Image recoveryImage_;
};

class UpdateListParser {
 public:
  UpdateListParser() = default;
  virtual ~UpdateListParser();
  UpdateListParser(const UpdateListParser&) = delete;
  UpdateListParser& operator=(const UpdateListParser&) = delete;

  int32_t Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery, ForceUpdate* force);
  // The same with the region text given (the registry is not read).
  int32_t Initialize(SystemXub* system, SystemExXub* systemEx, RecoveryXub* recovery, ForceUpdate* force,
                     const std::string& regionText);
  // One chunk of the list; last marks the chunk the list ends with.
  int32_t Parser(const char* bytes, uint32_t length, bool last);
  int32_t GetResult() const;
  int32_t Finalize();

 private:
  int32_t start();

  std::unique_ptr<tej::kVro::SAX::Parser> parser_;
  std::unique_ptr<UpdateListProcessor> processor_;
};

}  // namespace tej::Updater::Checker
