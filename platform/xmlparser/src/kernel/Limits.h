// File: kernel/Limits.h
// The limits of the parser module, each once with its default and why it is there.
#pragma once

#include <kvxml/KVXML.h>

#include <cstddef>

namespace KVXML {
namespace detail {

// A public header that must show a limit to its callers repeats the number; a static_assert
// below each such limit keeps the two equal.

// ---- Inputs, markup and expansion (DOM load, SAX passes, the markup scan) ------------------

// Bytes read from a pipe, FIFO or device, whose size is not known beforehand: a stream that
// never ends must not fill the memory. Regular files are read whole.
constexpr unsigned long long kStreamedInputBytes = 1ull << 30;
static_assert(kStreamedInputBytes == kMaxStreamedInputBytes, "KVXML.h repeats it");

// Attributes on one element, namespace declarations included: libxml2 checks them for
// duplicates in quadratic time.
constexpr std::size_t kElementAttributes = 10000;
static_assert(kElementAttributes == kMaxElementAttributes, "KVXML.h repeats it");
// Attribute defaults declared in one document type: copied onto elements in quadratic time.
constexpr std::size_t kAttributeDefaults = 10000;
static_assert(kAttributeDefaults == kMaxAttributeDefaults, "KVXML.h repeats it");
// References to declared entities in one document: libxml2 parses the replacement text again
// at each one.
constexpr std::size_t kEntityReferences = 250000;
static_assert(kEntityReferences == kMaxEntityReferences, "KVXML.h repeats it");

// What a parse may deliver beyond what it read (entities expanded, defaults copied) is never
// refused below this many bytes: small documents with a few entities always load.
constexpr std::size_t kExpansionSlackBytes = std::size_t(64) << 20;
// Past the slack, a parse may deliver this many times the bytes it has read: far above any
// real document, far below a "billion laughs".
constexpr std::size_t kExpansionFactor = 40;

// Element depth below the document element: libxml2's own bound (xmlParserMaxDepth), kept
// because the parser options never ask for XML_PARSE_HUGE; the write stream refuses an element
// past it, so that every file written reads again.
constexpr int kElementDepth = 256;
static_assert(kElementDepth == kMaxElementDepth, "KVXML.h repeats it");

// ---- XSLT transforms --------------------------------------------------------------------

// Wall-clock time of one transformation: stops a runaway style sheet in seconds, far above an
// ordinary report.
constexpr double kTransformSeconds = 20;
static_assert(kTransformSeconds == TransformSettings::kDefaultMaxSeconds, "KVXML.h repeats it");
// Bytes of serialised output of one transformation: a loop that writes must end.
constexpr unsigned long long kTransformOutputBytes = 1ull << 30;
static_assert(kTransformOutputBytes == TransformSettings::kDefaultMaxOutputBytes,
              "KVXML.h repeats it");
// Bytes of libxml2's memory one transformation may hold, source tree included.
constexpr unsigned long long kTransformMemoryBytes = 1ull << 30;
static_assert(kTransformMemoryBytes == TransformSettings::kDefaultMaxMemoryBytes,
              "KVXML.h repeats it");
// Allocations at least this large are refused outright once the memory limit is passed;
// smaller ones go through, since libxslt does not survive every failed small allocation.
constexpr std::size_t kTransformRefusableBytes = std::size_t(1) << 20;
// Attributes on one element of a transform's source or result: libxslt looks each one up
// among the element's attributes before it sets it, quadratic in their number.
constexpr std::size_t kTransformElementAttributes = 10000;
// Bytes of xsl:message text kept for the error description: a style sheet that emits
// messages in a loop must not grow it without bound.
constexpr std::size_t kTransformMessageBytes = 8 * 1024;
// Bytes of one style sheet or included file parsed by the transform's guarded loader: its bytes
// are held beside its tree, and no real style sheet comes near.
constexpr std::size_t kStylesheetBytes = std::size_t(64) << 20;

// ---- Schemas: the pattern check, the ID check -------------------------------------------

// Pattern check (schema/PatternCheck.cpp): what a schema's xs:pattern may cost before it is
// refused, so that libxml2's backtracking matcher never meets a pattern it takes exponential
// time on.
// Positions of a pattern's automaton: the ambiguity tests grow with their square.
constexpr std::size_t kPatternMaxPositions = 4000;
// A bounded repetition is expanded into at most this many copies of a set or of a group, and
// this many positions: beyond them it is judged as unbounded.
constexpr unsigned kPatternExpandedCopiesOfSet = 16;
constexpr unsigned kPatternExpandedCopiesOfGroup = 4;
constexpr std::size_t kPatternExpandedPositions = 256;
// Pairs or triples of states the ambiguity tests may visit: a pattern that needs more is
// refused as too costly to judge.
constexpr std::size_t kPatternWorkBudget = 20000000;

// Validation (schema/IdCheck.cpp): steps along a chain of base types or substitution heads,
// against a malformed compiled schema whose chain loops.
constexpr int kTypeChainSteps = 1 << 16;

// Entity expansion in the SAX reader and the validating tee (the limits above): checked again
// after every step of this many bytes of text.
constexpr std::size_t kExpansionCheckStepBytes = std::size_t(1) << 20;

// SAX reader (sax/SaxParse.cpp): indentation up to this many spaces after a line feed is
// handed to the content handler without conversion; longer runs are converted as any text.
constexpr int kSaxIndentWithoutConversion = 256;

// ---- Memory kept between parses, and work moved to a second core -------------------------

// A text run's buffer (schema/TextRun.h) larger than this goes back to the heap when the run
// ends, rather than waiting for the parse's end: one huge text node does not pin its memory.
constexpr std::size_t kKeptTextRunBytes = std::size_t(1) << 20;
// A thread's reused parser context (policy/KvXmlPolicy.cpp) keeps its name dictionary up to this
// size: a parse of many distinct names does not leave its dictionary to every later parse.
constexpr std::size_t kKeptDictBytes = std::size_t(1) << 20;
// A validating DOM load of a document held whole in memory validates on a second thread from
// this size on (dom/KvXmlDom.cpp): below it the second parser and validation do not pay back
// (measured: 4 MB no faster, 10 MB 9 % faster).
constexpr std::size_t kValidateBesideBytes = std::size_t(8) << 20;

}  // namespace detail
}  // namespace KVXML
