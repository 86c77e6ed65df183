// File: sax/Sax.h
// Inside the sax folder: a reader's settings and the one parse that runs them.
#pragma once

#include <string>

#include "../schema/Schema.h"

namespace KVXML {
namespace detail {

struct ReaderSettings {
  SchemaCache* cache = nullptr;
  bool validate = false;
  bool characters = true;  // "character-data"
  bool elements = true;    // "element-events"
};

// One parse of `input` to the handlers (either may be null) under `settings`, validating
// against `schema` when one is given; `schema_failure` set: the parse only reports it.
HRESULT RunSaxParse(ISAXContentHandler* content, ISAXErrorHandler* errors,
                    const ReaderSettings* settings, const InputBytes& input,
                    const std::wstring& system_id, const SchemaHandle& schema,
                    const ParseFailure& schema_failure);

}  // namespace detail
}  // namespace KVXML
