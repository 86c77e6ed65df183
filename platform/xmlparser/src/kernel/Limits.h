// File: kernel/Limits.h
// The limits of the parser module, each with its default and the reason for it.
#pragma once

#include <cstddef>

namespace KVXML {
namespace detail {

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

// Entity expansion (the SAX reader and the validating tee): the character data delivered may
// exceed the input read by this factor only after this many bytes, as libxml2 bounds it
// itself; checked again after every step of text.
constexpr std::size_t kExpansionSlackBytes = std::size_t(64) << 20;
constexpr std::size_t kExpansionFactor = 40;
constexpr std::size_t kExpansionCheckStepBytes = std::size_t(1) << 20;

// SAX reader (sax/SaxParse.cpp): indentation up to this many spaces after a line feed is
// handed to the content handler without conversion; longer runs are converted as any text.
constexpr int kSaxIndentWithoutConversion = 256;

}  // namespace detail
}  // namespace KVXML
