// Result codes of the XML library (tej::Xml): zero success, three positive statuses
// 0x0085000x, failures 0x8085xxxx. The engine's codes (xml/kvro_result.h) use the same
// numbers with other meanings; kVResultToResultType translates between them.
#pragma once

#include <cstdint>

#include "host/result_names.h"

namespace tej::Xml::result {

inline constexpr int32_t kOk = 0;
// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_XML_RESULTS(X) \
  X(kMoreInput, 0x00850001, MORE_INPUT) /* a chunk ended inside the document */ \
  X(kCallbackStopped, 0x00850002, CALLBACK_STOPPED) /* a handler callback returned non-zero */ \
  X(kAlreadyInitialized, 0x00850003, ALREADY_INITIALIZED) /* initialised again; second initializer */ \
  X(kUnknown, 0x80850000, UNKNOWN) /* an engine code without a translation */ \
  X(kNoMemory, 0x80850001, NO_MEMORY) /* the caller's or the engine allocator failed */ \
  X(kNotInitialized, 0x80850002, NOT_INITIALIZED) /* no engine object, or no initializer */ \
  X(kInvalidArgument, 0x80850003, INVALID_ARGUMENT) /* null argument or empty text */ \
  X(kNotProvided, 0x80850004, NOT_PROVIDED) /* copy of a document or node list */ \
  X(kReserved05, 0x80850005, RESERVED_05) /* translation of the engine's reserved 0x80850006 */ \
  X(kReserved06, 0x80850006, RESERVED_06) /* translation of the engine's reserved 0x80850007 */ \
  X(kReserved07, 0x80850007, RESERVED_07) /* translation of the engine's reserved 0x80850008 */ \
  X(kUnexpectedEnd, 0x80850008, UNEXPECTED_END) /* input ended inside a construct */ \
  X(kBadReference, 0x80850009, BAD_REFERENCE) /* reference that cannot be resolved */ \
  X(kTagMismatch, 0x8085000a, TAG_MISMATCH) /* end tag does not match */ \
  X(kIllegalToken, 0x8085000b, ILLEGAL_TOKEN) /* token or character reference not allowed here */ \
  X(kBadDecimal, 0x8085000c, BAD_DECIMAL) /* non-digit in a decimal reference */ \
  X(kBadHex, 0x8085000d, BAD_HEX) /* non-hexadecimal digit in a hexadecimal reference */ \
  X(kGtExpected, 0x8085000e, GT_EXPECTED) /* '>' expected at the end of a tag */ \
  X(kEqExpected, 0x8085000f, EQ_EXPECTED) /* '=' expected after an attribute name */ \
  X(kEndInEntity, 0x80850010, END_IN_ENTITY) /* input ended inside a reference */ \
  X(kBadQuote, 0x80850011, BAD_QUOTE) /* attribute value not in matching quotes */ \
  X(kEndInComment, 0x80850012, END_IN_COMMENT) /* input ended inside a comment */ \
  X(kEndInCdata, 0x80850013, END_IN_CDATA) /* input ended inside a CDATA section */ \
  X(kEndInDoctype, 0x80850014, END_IN_DOCTYPE) /* input ended inside a document type declaration */ \
  X(kBadUtf8Width, 0x80850015, BAD_UTF8_WIDTH) /* unknown UTF-8 sequence length */ \
  X(kNoProcessor, 0x80850016, NO_PROCESSOR) /* parse started without a processor */ \
  X(kEndInPi, 0x80850017, END_IN_PI) /* input ended inside a processing instruction */ \
  X(kSecondRoot, 0x80850018, SECOND_ROOT) /* a second top-level element */ \
  X(kNoRoot, 0x80850019, NO_ROOT) /* input ended without any element */ \
  X(kDuplicateAttribute, 0x8085001a, DUPLICATE_ATTRIBUTE) /* attribute name repeated */ \
  X(kNoList, 0x80850200, NO_LIST) /* the engine returned no list; too long */ \
  X(kNodeNotFound, 0x80850201, NODE_NOT_FOUND) /* node not where expected */ \
  X(kReadOnly, 0x80850202, READ_ONLY) /* document is read-only */ \
  X(kElementTableFull, 0x80850203, ELEMENT_TABLE_FULL) /* element-name table full */ \
  X(kAttributeTableFull, 0x80850204, ATTRIBUTE_TABLE_FULL) /* attribute-name table full */ \
  X(kTooManyAttributes, 0x80850205, TOO_MANY_ATTRIBUTES) /* more than 128 attributes */ \
  X(kNoEntityType, 0x80850209, NO_ENTITY_TYPE) /* entity type of a null node or writable document */ \
  X(kWrongNodeKind, 0x8085020a, WRONG_NODE_KIND) /* operation on the wrong node kind */

TEJ_XML_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace tej::Xml::result

namespace oxa::results {
// The printed name of an XML code: the library's meaning where the library has the value,
// else the engine's ("TAG_MISMATCH"); nullptr when neither has it.
const char* xml(int32_t code);
}  // namespace oxa::results
