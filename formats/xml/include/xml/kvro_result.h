// Result codes of the XML engine (kVResult) and of its SAX facade, and the translation
// between them. Zero is success; the engine's positive statuses are 0x0085xxxx, its
// failures 0x8085xxxx; the facade's codes are the 0x808510xx family.
#pragma once

#include <cstdint>

using kVResult = int32_t;

namespace kvro_code {

// Engine codes.
inline constexpr kVResult kOk = 0;
inline constexpr kVResult kAlreadyInitialized = 0x00850000;     // memory manager already set up
inline constexpr kVResult kPoolExpanded = 0x00850001;           // expand callback grew the pool
inline constexpr kVResult kNoMemory = int32_t(0x80850000);      // out of memory, name-table insertion failed
inline constexpr kVResult kInvalidArgument = int32_t(0x80850002);  // null pointer, zero length, empty name, short pool
inline constexpr kVResult kNotProvided = int32_t(0x80850004);   // copy-initialisation of documents and node lists
inline constexpr kVResult kUnexpectedEnd = int32_t(0x8085000A);  // input ended inside a construct; reference without digits
inline constexpr kVResult kBadReference = int32_t(0x8085000B);  // reference that cannot be resolved
inline constexpr kVResult kTagMismatch = int32_t(0x8085000D);   // end tag does not match, or no element open
inline constexpr kVResult kIllegalToken = int32_t(0x80850011);  // token not allowed at this point
inline constexpr kVResult kGtExpected = int32_t(0x80850013);    // '>' expected at the end of a tag
inline constexpr kVResult kEqExpected = int32_t(0x80850014);    // '=' expected after an attribute name
inline constexpr kVResult kEndInEntity = int32_t(0x80850015);   // input ended inside a reference
inline constexpr kVResult kEndInComment = int32_t(0x80850016);  // input ended inside a comment
inline constexpr kVResult kEndInCdata = int32_t(0x80850017);    // input ended inside a CDATA section
inline constexpr kVResult kBadQuote = int32_t(0x80850019);      // attribute value not in matching quotes
inline constexpr kVResult kBadUtf8Width = int32_t(0x80850020);  // unknown UTF-8 sequence length
inline constexpr kVResult kNoProcessor = int32_t(0x80850024);   // parse started without a processor
inline constexpr kVResult kEndInPi = int32_t(0x80850025);       // input ended inside a processing instruction
inline constexpr kVResult kSecondRoot = int32_t(0x80850026);    // a second top-level element
inline constexpr kVResult kNoRoot = int32_t(0x80850027);        // input ended without any element
inline constexpr kVResult kEndInDoctype = int32_t(0x80850029);  // input ended inside a document type declaration
inline constexpr kVResult kDuplicateAttribute = int32_t(0x8085002A);  // attribute name repeated in one tag
inline constexpr kVResult kMoreInput = int32_t(0x80850100);     // chunk ended inside the document
inline constexpr kVResult kCallbackFailed = int32_t(0x80850101);  // a processor callback reported failure
inline constexpr kVResult kNodeNotFound = int32_t(0x80850205);  // node not where the operation expects it
inline constexpr kVResult kReadOnly = int32_t(0x80850209);      // compact document: make it writable first
inline constexpr kVResult kTooManyAttributes = int32_t(0x8085020B);  // more than 128 attributes
inline constexpr kVResult kElementTableFull = int32_t(0x8085020C);   // element-name offset 0xFFFF or more
inline constexpr kVResult kAttributeTableFull = int32_t(0x8085020D);  // attribute-name offset 0xFFFF or more
inline constexpr kVResult kNoEntityType = int32_t(0x8085020E);  // entity type of a null node or writable document
inline constexpr kVResult kWrongNodeKind = int32_t(0x8085020F);  // text or attribute operation on the wrong node
inline constexpr kVResult kTooLong = int32_t(0x80850210);       // name, table or attribute block too long
inline constexpr kVResult kBadCharacter = int32_t(0x80850500);  // character reference to a disallowed code point
inline constexpr kVResult kBadDecimal = int32_t(0x80850502);    // non-digit in a decimal reference
inline constexpr kVResult kBadHex = int32_t(0x80850503);        // non-hexadecimal digit in a hexadecimal reference

// Codes of the SAX facade (tej::kVro::SAX).
inline constexpr int32_t kSaxOk = 0;
inline constexpr int32_t kSaxUnknownStatus = 0x00851000;      // an untranslatable positive engine value
inline constexpr int32_t kSaxMoreInput = 0x00851001;          // chunk ended inside the document
inline constexpr int32_t kSaxAlreadyInitialized = 0x00851002;  // engine memory manager already set up
inline constexpr int32_t kSaxNoMemory = int32_t(0x80851000);  // allocation failed
inline constexpr int32_t kSaxNotInitialized = int32_t(0x80851001);  // parser or list not initialised / no driver
inline constexpr int32_t kSaxBadSlot = int32_t(0x80851002);   // resume of an empty context slot
inline constexpr int32_t kSaxUnknownError = int32_t(0x80851003);  // an untranslatable engine failure
inline constexpr int32_t kSaxTagMismatch = int32_t(0x8085100D);  // translated kTagMismatch, for example
inline constexpr int32_t kSaxCallbackFailed = int32_t(0x80851101);  // a handler callback returned non-zero

}  // namespace kvro_code

// Translates an engine code into the facade's code: 0 stays 0, the status 0x00850000
// becomes 0x00851002, "more input" the positive 0x00851001, every known failure
// 0x80851000 plus its low twelve bits; other positive values 0x00851000, other
// negative values 0x80851003.
int32_t kVResultToResult_t(kVResult code);
