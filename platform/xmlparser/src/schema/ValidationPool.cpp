// File: schema/ValidationPool.cpp
// The validation context each thread keeps for its last schema.
#include "Schema.h"

namespace KVXML {
namespace detail {

namespace {

// The validation context of each thread's last schema, kept for its next validation against
// that schema: making and freeing one takes libxml2's process-wide dictionary lock. It holds
// the compiled schema alive; never shared between threads. A validation started while it is in
// use, or against another schema, gets a context of its own (the latter then becomes the
// thread's).
struct ThreadValidation {
  SchemaHandle schema;
  ValidationHandle vctxt;
  bool busy = false;
  ThreadValidation() = default;
  ThreadValidation(const ThreadValidation&) = delete;
  ThreadValidation& operator=(const ThreadValidation&) = delete;
  ~ThreadValidation() { Drop(); }
  void Drop() {
    vctxt.reset();
    schema.reset();
  }
};
thread_local ThreadValidation t_validation;

}  // namespace

xmlSchemaValidCtxtPtr TakeValidation(const SchemaHandle& schema) {
  if (t_validation.busy) return xmlSchemaNewValidCtxt(schema->schema.get());
  if (!t_validation.vctxt || t_validation.schema != schema) {
    t_validation.Drop();
    t_validation.vctxt.reset(xmlSchemaNewValidCtxt(schema->schema.get()));
    if (!t_validation.vctxt) return nullptr;
    t_validation.schema = schema;
  }
  t_validation.busy = true;
  return t_validation.vctxt.get();
}

void GiveBackValidation(xmlSchemaValidCtxtPtr vctxt) {
  if (!vctxt) return;
  if (vctxt == t_validation.vctxt.get())
    t_validation.busy = false;
  else
    xmlSchemaFreeValidCtxt(vctxt);
}

// What a reader is set to; a parse takes it up at its start and again once the handler has

}  // namespace detail
}  // namespace KVXML
