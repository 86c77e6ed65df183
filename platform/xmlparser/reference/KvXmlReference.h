// File: platform/xmlparser/reference/KvXmlReference.h
// libxml2 on its own, for the tests that hold the module's verdicts against it: no policy, no
// cache, no layer of ours between the files and libxml2. Built only with the tests.
#pragma once

#include <string>

namespace KVXML {
namespace reference {

enum class TreeVerdict { kValid, kInvalid, kSchemaError };

// The schema compiled by libxml2's own parser, the instance parsed into a tree (no network) and
// validated as a tree; kSchemaError when the schema does not compile.
TreeVerdict ValidateTree(const std::string& schema_path, const std::string& instance_path);

}  // namespace reference
}  // namespace KVXML
