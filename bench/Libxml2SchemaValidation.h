// File: bench/Libxml2SchemaValidation.h
// libxml2's own streaming validation, used directly: the baseline the validation benchmarks
// and the side-by-side harness compare with.
#pragma once

#include <string>
#include <vector>

namespace kvbench {

// Compiles `schema` once and validates each file against it with libxml2's SAX validation
// (xmlSchemaValidateFile streams the file through a SAX parse with the validator plugged in; no
// tree is built). True only when the schema compiled and every file is valid. Uses whatever
// external entity loader libxml2 has at the time of the call.
bool ValidateWithLibxml2(const std::string& schema, const std::vector<std::string>& files);

}  // namespace kvbench
