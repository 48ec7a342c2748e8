// Result codes of the XML engine (kVResult) and of its SAX facade, and the translation
// between them. Zero is success; the engine's positive statuses are 0x0085xxxx, its
// failures 0x8085xxxx; the facade's codes are the 0x808510xx family.
#pragma once

#include <cstdint>

#include "host/result_names.h"

using kVResult = int32_t;

namespace kvro_code {

// Engine codes.
inline constexpr kVResult kOk = 0;
// Rows: X(constant, value, printed name) /* meaning */.
#define KVRO_RESULTS(X) \
  X(kAlreadyInitialized, 0x00850000, ALREADY_INITIALIZED) /* memory manager already set up */ \
  X(kPoolExpanded, 0x00850001, POOL_EXPANDED) /* expand callback grew the pool */ \
  X(kNoMemory, 0x80850000, NO_MEMORY) /* out of memory, name-table insertion failed */ \
  X(kReserved01, 0x80850001, RESERVED_01) /* carried by the translations; never produced */ \
  X(kInvalidArgument, 0x80850002, INVALID_ARGUMENT) /* null pointer, zero length, empty name, short pool */ \
  X(kNotProvided, 0x80850004, NOT_PROVIDED) /* copy-initialisation of documents and node lists */ \
  X(kReserved06, 0x80850006, RESERVED_06) /* carried by the translations; never produced */ \
  X(kReserved07, 0x80850007, RESERVED_07) /* carried by the translations; never produced */ \
  X(kReserved08, 0x80850008, RESERVED_08) /* carried by the translations; never produced */ \
  X(kUnexpectedEnd, 0x8085000a, UNEXPECTED_END) /* input ended inside a construct; reference without digits */ \
  X(kBadReference, 0x8085000b, BAD_REFERENCE) /* reference that cannot be resolved */ \
  X(kTagMismatch, 0x8085000d, TAG_MISMATCH) /* end tag does not match, or no element open */ \
  X(kIllegalToken, 0x80850011, ILLEGAL_TOKEN) /* token not allowed at this point */ \
  X(kGtExpected, 0x80850013, GT_EXPECTED) /* '>' expected at the end of a tag */ \
  X(kEqExpected, 0x80850014, EQ_EXPECTED) /* '=' expected after an attribute name */ \
  X(kEndInEntity, 0x80850015, END_IN_ENTITY) /* input ended inside a reference */ \
  X(kEndInComment, 0x80850016, END_IN_COMMENT) /* input ended inside a comment */ \
  X(kEndInCdata, 0x80850017, END_IN_CDATA) /* input ended inside a CDATA section */ \
  X(kBadQuote, 0x80850019, BAD_QUOTE) /* attribute value not in matching quotes */ \
  X(kBadUtf8Width, 0x80850020, BAD_UTF8_WIDTH) /* unknown UTF-8 sequence length */ \
  X(kNoProcessor, 0x80850024, NO_PROCESSOR) /* parse started without a processor */ \
  X(kEndInPi, 0x80850025, END_IN_PI) /* input ended inside a processing instruction */ \
  X(kSecondRoot, 0x80850026, SECOND_ROOT) /* a second top-level element */ \
  X(kNoRoot, 0x80850027, NO_ROOT) /* input ended without any element */ \
  X(kEndInDoctype, 0x80850029, END_IN_DOCTYPE) /* input ended inside a document type declaration */ \
  X(kDuplicateAttribute, 0x8085002a, DUPLICATE_ATTRIBUTE) /* attribute name repeated in one tag */ \
  X(kMoreInput, 0x80850100, MORE_INPUT) /* chunk ended inside the document */ \
  X(kCallbackFailed, 0x80850101, CALLBACK_FAILED) /* a processor callback reported failure */ \
  X(kReserved103, 0x80850103, RESERVED_103) /* carried by the translations; never produced */ \
  X(kReserved200, 0x80850200, RESERVED_200) /* carried by the translations; never produced */ \
  X(kNodeNotFound, 0x80850205, NODE_NOT_FOUND) /* node not where the operation expects it */ \
  X(kReadOnly, 0x80850209, READ_ONLY) /* compact document: make it writable first */ \
  X(kTooManyAttributes, 0x8085020b, TOO_MANY_ATTRIBUTES) /* more than 128 attributes */ \
  X(kElementTableFull, 0x8085020c, ELEMENT_TABLE_FULL) /* element-name offset 0xFFFF or more */ \
  X(kAttributeTableFull, 0x8085020d, ATTRIBUTE_TABLE_FULL) /* attribute-name offset 0xFFFF or more */ \
  X(kNoEntityType, 0x8085020e, NO_ENTITY_TYPE) /* entity type of a null node or writable document */ \
  X(kWrongNodeKind, 0x8085020f, WRONG_NODE_KIND) /* text or attribute operation on the wrong node */ \
  X(kTooLong, 0x80850210, TOO_LONG) /* name, table or attribute block too long */ \
  X(kReserved300, 0x80850300, RESERVED_300) /* carried by the translations; never produced */ \
  X(kBadCharacter, 0x80850500, BAD_CHARACTER) /* character reference to a disallowed code point */ \
  X(kBadDecimal, 0x80850502, BAD_DECIMAL) /* non-digit in a decimal reference */ \
  X(kBadHex, 0x80850503, BAD_HEX) /* non-hexadecimal digit in a hexadecimal reference */ \
  X(kReserved600, 0x80850600, RESERVED_600) /* carried by the translations; never produced */ \
  X(kReserved602, 0x80850602, RESERVED_602) /* carried by the translations; never produced */ \
  X(kSaxUnknownStatus, 0x00851000, SAX_UNKNOWN_STATUS) /* an untranslatable positive engine value */ \
  X(kSaxMoreInput, 0x00851001, SAX_MORE_INPUT) /* chunk ended inside the document */ \
  X(kSaxAlreadyInitialized, 0x00851002, SAX_ALREADY_INITIALIZED) /* engine memory manager already set up */ \
  X(kSaxNoMemory, 0x80851000, SAX_NO_MEMORY) /* allocation failed */ \
  X(kSaxFailureBase, 0x80851000, SAX_FAILURE_BASE) /* + the low twelve bits of a listed engine failure */ \
  X(kSaxNotInitialized, 0x80851001, SAX_NOT_INITIALIZED) /* parser or list not initialised / no driver */ \
  X(kSaxBadSlot, 0x80851002, SAX_BAD_SLOT) /* resume of an empty context slot */ \
  X(kSaxUnknownError, 0x80851003, SAX_UNKNOWN_ERROR) /* an untranslatable engine failure */ \
  X(kSaxTagMismatch, 0x8085100d, SAX_TAG_MISMATCH) /* translated kTagMismatch, for example */ \
  X(kSaxCallbackFailed, 0x80851101, SAX_CALLBACK_FAILED) /* a handler callback returned non-zero */

KVRO_RESULTS(OXA_RESULT_CONSTANT)

// Codes of the SAX facade (tej::kVro::SAX).
inline constexpr int32_t kSaxOk = 0;

}  // namespace kvro_code

// Translates an engine code into the facade's code: 0 stays 0, the status 0x00850000
// becomes 0x00851002, "more input" the positive 0x00851001, every known failure
// 0x80851000 plus its low twelve bits; other positive values 0x00851000, other
// negative values 0x80851003.
int32_t kVResultToResult_t(kVResult code);

namespace oxa::results {
// The printed name of an XML code: the library's meaning first (xml/xml_errors.h), then
// the engine's; nullptr when neither has it.
const char* xml(int32_t code);
}  // namespace oxa::results
