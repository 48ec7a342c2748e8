// The scanning loop shared by the engine's scanners. A scanner instantiates it with a
// sink that turns complete tokens into its own actions:
//   kVResult startElement(const uint8_t* name, int32_t length, kVroAttrList* attrs, bool empty);
//   kVResult endElement(const uint8_t* name, int32_t length);
//   kVResult characters(const uint8_t* text, size_t length, uint64_t offset);
//   kVResult skippedText(int32_t kind, const uint8_t* text, size_t length);
//   kVResult reference(int32_t type, const uint8_t* text, int32_t length, uint64_t ampOffset, uint64_t endOffset);
//   void unresolvedReference(const uint8_t* text, int32_t length);  // after the error is reported
//   void fatalError(kVResult code);
//   static constexpr bool kEmptyElementIsEndTag;  // an empty element counts as an end tag
// A non-zero result from a sink action ends the scan with that code.
#pragma once

#include <cstring>

#include "xml/kvro_parser.h"
#include "xml/kvro_xml_parser.h"

namespace kvro_scan {
// Covers what may stand between an element's tags except the end tag, which isLegalToken tests
// separately.
inline bool isContentToken(int32_t t) {
  return t == kVroTokenStartTag || t == kVroTokenCharData || t == kVroTokenPI || t == kVroTokenCdata ||
         t == kVroTokenComment || t == kVroTokenReference;
}
}  // namespace kvro_scan

// Returns 1 once s.token names the next token, or 0 when the chunk runs out first. Markup openers
// are consumed, while the first byte of character data stays in place for its scanner.
inline int32_t kVroParser::getNextToken() {
  kVroScanContext& s = ctx_;
  // A '<' already taken from an earlier chunk must be resolved before white space is skipped,
  // because the bytes that follow belong to that markup.
  if (s.ltPending) return continueNextToken();
  // Outside the root element white space is never content; inside it is skipped when
  // ignorable white space is skipped and it does not continue text or a reference.
  if (s.stack.empty() ||
      (skipWhite_ && s.prevToken != kVroTokenCharData && s.prevToken != kVroTokenReference)) {
    skipWhiteSpace();
  }
  if (s.position >= s.length) return 0;
  s.state = kVroStateBetween;
  uint8_t c = s.chunk[s.position];
  // With resolveEntity_ off, an ampersand falls through and starts character data instead.
  if (c == '&' && resolveEntity_) {
    // Taken before the position moves, so it marks the ampersand itself, and kept as a document
    // offset so it still holds if the reference ends in a later chunk.
    s.referenceOffset = s.chunkOffset + s.position;
    ++s.position;
    s.token = kVroTokenReference;
    return 1;
  }
  if (c == '<') {
    ++s.position;
    s.token = kVroTokenStartTag;
    s.ltPending = true;
    s.lookaheadCount = 0;
    return continueNextToken();
  }
  s.token = kVroTokenCharData;
  return 1;
}

// Decides what a consumed '<' opens. A zero lookaheadCount means the byte after '<' is still
// unread; otherwise lookahead holds '!' and the bytes after it. Returning 0 leaves ltPending set,
// so the next chunk resumes at the same point.
inline int32_t kVroParser::continueNextToken() {
  kVroScanContext& s = ctx_;
  if (s.lookaheadCount == 0) {
    if (s.position >= s.length) return 0;
    uint8_t c = s.chunk[s.position];
    if (c == '?') {
      ++s.position;
      s.token = kVroTokenPI;
    } else if (c == '/') {
      ++s.position;
      s.token = kVroTokenEndTag;
    } else if (c == '!') {
      ++s.position;
      s.lookahead[0] = '!';
      s.lookaheadCount = 1;
    } else {
      // The byte is not consumed here, since it already belongs to the tag that stagScan reads.
      s.token = kVroTokenStartTag;
    }
    if (s.lookaheadCount == 0) {
      s.ltPending = false;
      return 1;
    }
  }
  for (;;) {
    // Leaves out the '!' in slot 0. "<!--" is settled with three bytes stored (have is 2),
    // "<!DOCTYPE" with eight (have is 7), so lookahead needs room for eight bytes. Testing before
    // each read keeps the body of a comment unconsumed.
    int32_t have = s.lookaheadCount - 1;
    if (have >= 2 && s.lookahead[1] == '-' && s.lookahead[2] == '-') {
      s.token = kVroTokenComment;
      break;
    }
    if (have >= 7) {
      if (std::memcmp(s.lookahead + 1, "DOCTYPE", 7) == 0) {
        s.token = kVroTokenDoctype;
      } else if (std::memcmp(s.lookahead + 1, "[CDATA[", 7) == 0) {
        s.token = kVroTokenCdata;
      } else {
        // "<!ELEMENT", for example, ends up here; isLegalToken accepts this type nowhere, so the
        // scan stops with kIllegalToken.
        s.token = kVroTokenOtherDecl;
      }
      break;
    }
    if (s.position >= s.length) return 0;
    s.lookahead[s.lookaheadCount++] = s.chunk[s.position++];
  }
  s.lookaheadCount = 0;
  s.ltPending = false;
  return 1;
}

// Judges the new token by the one before it, with rootSeen and the element stack telling the
// prolog from what follows.
inline bool kVroParser::isLegalToken() const {
  const kVroScanContext& s = ctx_;
  int32_t a = s.prevToken;
  int32_t b = s.token;
  if (!s.rootSeen) {
    if (a == kVroTokenNone || a == kVroTokenPI || a == kVroTokenComment) {
      return b == kVroTokenStartTag || b == kVroTokenDoctype || b == kVroTokenPI || b == kVroTokenComment;
    }
    if (a == kVroTokenDoctype) return b == kVroTokenStartTag || b == kVroTokenPI || b == kVroTokenComment;
    return false;
  }
  // Has to come before the general rule below, which also accepts an end tag as predecessor and
  // would allow text right after the root closes.
  if (a == kVroTokenEndTag && s.stack.empty()) return b == kVroTokenPI || b == kVroTokenComment;
  if (a == kVroTokenStartTag || kvro_scan::isContentToken(a) || a == kVroTokenEndTag) {
    return kvro_scan::isContentToken(b) || b == kVroTokenEndTag;
  }
  return false;
}

// Runs once per token, after the legality check. A token continued from an earlier chunk does not
// pass through here again, so its progress survives.
inline void kVroParser::beginToken() {
  kVroScanContext& s = ctx_;
  s.tokenOpen = true;
  s.matchProgress = 0;
  switch (s.token) {
    case kVroTokenStartTag:
      s.state = kVroStateElementName;
      s.emptyElement = false;
      s.newName = true;
      break;
    case kVroTokenEndTag:
      s.state = kVroStateEndTagName;
      s.etagProgress = 0;
      break;
    case kVroTokenCharData:
      s.state = kVroStateCharData;
      break;
    case kVroTokenDoctype:
      s.state = kVroStateDoctype;
      s.dtdTerminator = '>';
      break;
    case kVroTokenPI:
      s.state = kVroStatePI;
      break;
    case kVroTokenCdata:
      s.state = kVroStateCdata;
      break;
    case kVroTokenComment:
      s.state = kVroStateComment;
      break;
    case kVroTokenReference:
      s.state = kVroStateReference;
      s.entity.length = 0;
      s.entityHash = false;
      break;
    // Each token type isLegalToken accepts has a case above.
    default:
      break;
  }
}

// Codes returned by sink actions pass through here too, so fatalError also reports failures the
// sink itself raised. The error is stored before the sink is told.
template <class Sink>
kVResult kVroParser::fail(Sink& sink, kVResult code) {
  ctx_.error = code;
  ctx_.tokenOpen = false;
  sink.fatalError(code);
  return code;
}

// Runs until the chunk is used up or something fails. All progress lives in ctx_, so a token cut
// by a chunk boundary continues from its saved state on the next call.
template <class Sink>
kVResult kVroParser::scanXML(Sink& sink) {
  kVroScanContext& s = ctx_;
  for (;;) {
    if (!s.tokenOpen) {
      if (getNextToken() == 0) break;
      if (!isLegalToken()) return fail(sink, kvro_code::kIllegalToken);
      beginToken();
    }
    const uint8_t* piece = nullptr;
    size_t pieceLength = 0;
    int32_t done;
    kVResult r = kvro_code::kOk;
    switch (s.state) {
      case kVroStateElementName:
      case kVroStateNameRead:
      case kVroStateAttrName:
      case kVroStateEquals:
      case kVroStateQuote:
      case kVroStateAttrValue:
      // A start tag can be interrupted in any of these states, and stagScan resumes all of them.
      case kVroStateTagEnd: {
        done = stagScan();
        if (s.error != kvro_code::kOk) return fail(sink, s.error);
        // A plain break would leave only the switch and mark the unfinished token as complete.
        if (done == 0) goto chunk_end;
        // The new element is not pushed yet, so an empty stack here means the earlier root has
        // closed.
        if (s.rootSeen && s.stack.empty()) return fail(sink, kvro_code::kSecondRoot);
        s.rootSeen = true;
        const uint8_t* name = s.stack.name();
        int32_t nameLength = s.stack.nameLength();
        r = sink.startElement(name, nameLength, s.attrs, s.emptyElement);
        // Cleared before the result is checked, so the next tag starts with an empty list; a sink
        // cannot rely on the entries after startElement returns.
        if (s.attrs->Length() > 0) s.attrs->Clear();
        if (r != kvro_code::kOk) return fail(sink, r);
        // An empty element is never pushed: the sink gets its start and end back to back and the
        // depth stays the same.
        if (s.emptyElement) {
          r = sink.endElement(name, nameLength);
          if (r != kvro_code::kOk) return fail(sink, r);
          // This becomes prevToken below, so a root such as "<r/>" falls under the same rule as
          // one closed by an end tag.
          if (Sink::kEmptyElementIsEndTag) s.token = kVroTokenEndTag;
        } else if (s.stack.push() != kvro_code::kOk) {
          return fail(sink, kvro_code::kNoMemory);
        }
        s.emptyElement = false;
        break;
      }
      case kVroStateEndTagName:
      case kVroStateEndTagGt: {
        done = etagScan();
        if (s.error != kvro_code::kOk) return fail(sink, s.error);
        if (done == 0) goto chunk_end;
        int32_t nameLength;
        const uint8_t* name = s.stack.top(&nameLength);
        // The name is still read after this, so pop must leave its bytes intact.
        s.stack.pop();
        r = sink.endElement(name, nameLength);
        if (r != kvro_code::kOk) return fail(sink, r);
        break;
      }
      case kVroStateCharData:
        done = characterScan(&piece, &pieceLength);
        // Sent even when the text is unfinished, so one run can arrive in several pieces. With
        // chunkOffset 4096 and a piece starting at index 10, the offset is 4106.
        r = sink.characters(piece, pieceLength, s.chunkOffset + uint64_t(piece - s.chunk));
        if (r != kvro_code::kOk) return fail(sink, r);
        if (done == 0) goto chunk_end;
        break;
      case kVroStateDoctype:
        done = skipDTD(&piece, &pieceLength);
        r = sink.skippedText(done ? kVroSkippedDoctype : kVroSkippedDoctypePart, piece, pieceLength);
        if (r != kvro_code::kOk) return fail(sink, r);
        if (done == 0) goto chunk_end;
        s.dtdTerminator = '>';
        break;
      case kVroStatePI:
      case kVroStateCdata:
      case kVroStateComment: {
        int32_t kind;
        if (s.state == kVroStatePI) {
          // The character and count fit the closers "?>", "]]>" and "-->".
          done = escapeText(&piece, &pieceLength, '?', 2);
          kind = kVroSkippedPI;
        } else if (s.state == kVroStateCdata) {
          done = escapeText(&piece, &pieceLength, ']', 3);
          kind = kVroSkippedCdata;
        } else {
          done = escapeText(&piece, &pieceLength, '-', 3);
          kind = kVroSkippedComment;
        }
        // Relies on each partial kind being numbered exactly one below its complete kind; an
        // unfinished comment is reported as kVroSkippedComment - 1.
        r = sink.skippedText(done ? kind : kind - 1, piece, pieceLength);
        if (r != kvro_code::kOk) return fail(sink, r);
        if (done == 0) goto chunk_end;
        break;
      }
      case kVroStateReference: {
        done = entityScan();
        if (s.error == kvro_code::kBadReference) {
          fail(sink, s.error);
          sink.unresolvedReference(s.entity.data, s.entity.length);
          return s.error;
        }
        if (s.error != kvro_code::kOk) return fail(sink, s.error);
        if (done == 0) goto chunk_end;
        int32_t type = isBuiltInEntity(&s.entity);
        // The reference was read to its end but isBuiltInEntity rejects it, so the sink is told in
        // the same order as above: error first, then the text.
        if (type == kVroEntityBad) {
          fail(sink, kvro_code::kBadReference);
          sink.unresolvedReference(s.entity.data, s.entity.length);
          return kvro_code::kBadReference;
        }
        r = sink.reference(type, s.entity.data, s.entity.length, s.referenceOffset, s.chunkOffset + s.position);
        if (r != kvro_code::kOk) return fail(sink, r);
        break;
      }
      default:
        return fail(sink, kvro_code::kIllegalToken);
    }
    // Updated only after a token completes, since both the legality check and white space skipping
    // depend on it.
    s.prevToken = s.token;
    s.tokenOpen = false;
    s.state = kVroStateBetween;
  }
chunk_end:
  if (!s.final) {
    // The token type is kept while a token is open or a '<' is undecided, because the next chunk
    // carries on with it.
    if (!s.tokenOpen && !s.ltPending) s.token = kVroTokenResume;
    // s.error must be kOk again when the next chunk is scanned, or the checks after stagScan,
    // etagScan and entityScan would take this code for a failure.
    s.error = kvro_code::kMoreInput;
    return kvro_code::kMoreInput;
  }
  {
    // With no more input to come, endOfInputCode decides whether the document may stop here; an
    // unfinished token also arrives at this point.
    kVResult end = endOfInputCode();
    if (end != kvro_code::kOk) return fail(sink, end);
  }
  return s.error;
}
