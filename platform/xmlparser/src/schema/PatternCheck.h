// File: schema/PatternCheck.h
// The schema-pattern check: which pattern facets libxml2's backtracking matcher cannot match in
// time linear in the value's length, judged by the ambiguity of the pattern's automaton.
#pragma once

#include <string>
#include <vector>

namespace KVXML {
namespace detail {

struct FileStamp;

// Empty when the pattern (XML Schema regular-expression syntax) can match any text along only
// a bounded number of paths, so that libxml2 matches it in linear time; else why not, naming
// the pattern: "pattern '\S+@\S+' can match one text along many paths (polynomial, degree 2)".
// A pattern this check cannot read is refused too (libxml2 has compiled it already).
std::string RefusePattern(const std::string& pattern);

// What the check found in the pattern facets of a schema's documents.
struct SchemaPatterns {
  // The first refusal, prefixed with its file ("path: pattern '...' ..."); empty when none.
  std::string refused;
  // The patterns a value libxml2 could not check may have failed on: the refused ones, or
  // every one when none is.
  std::vector<std::string> patterns;
};
// Reads the pattern facets of every file; the patterns of one restriction are matched as one
// alternation, and are checked so too. A file that does not parse is passed over.
SchemaPatterns CheckSchemaPatterns(const std::vector<FileStamp>& files);

// Keeps the patterns of the compiled schema `schema` for FacetFailureMessage (called again for
// a schema compiled at the same address, it replaces them); Forget drops them.
void RememberSchemaPatterns(const void* schema, std::vector<std::string> patterns);
void ForgetSchemaPatterns(const void* schema);

// True for libxml2's message of a value its matcher gave up on ("Internal error:
// xmlSchemaValidateFacets ...").
bool IsFacetFailure(const char* message);
// What a user reads in its place: the value could not be checked against the pattern, named
// (all of them when the schema has several it could be).
std::string FacetFailureMessage(const void* schema);

}  // namespace detail
}  // namespace KVXML
