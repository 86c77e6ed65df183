// File: schema/ValidatingBuild.cpp
// The validating tee: a schema validation run alongside a parse that builds the DOM tree.
#include <libxml/parserInternals.h>

#include <cstring>
#include <memory>
#include <string>

#include "../input/KvXmlExpansion.h"
#include "../kernel/Limits.h"
#include "Schema.h"
#include "TextRun.h"

namespace KVXML {
namespace detail {

// The tee between the parser and a builder with a validator behind it.
struct ValidatingBuild::State {
  // The table the parser calls. Wrap hands out its address, so the State must live until the parse
  // has ended.
  xmlSAXHandler tee;
  // A copy of the builder's handlers, called with `user_data`; the tee's functions receive the
  // State instead.
  xmlSAXHandler user;
  void* user_data = nullptr;
  // Taken from TakeValidation in Wrap and handed to GiveBackValidation by the destructor.
  xmlSchemaValidCtxtPtr vctxt = nullptr;
  const void* schema = nullptr;  // the compiled schema, for the names of its patterns
  SaxPlugHandle plug;
  // libxml2 keeps the address of this field and writes to it again on unplugging, so it must
  // outlive `plug`.
  xmlSAXHandlerPtr validation_table = nullptr;  // where the plug puts its table, and back
  xmlSAXHandler validation;
  void* validation_data = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  ParseFailure* failure = nullptr;
  // Set when a check fails. The parser can still make callbacks after being told to stop, and this
  // flag keeps them from the validator.
  bool stopped = false;
  TextRun text;                  // character data not yet handed to the validator
  std::unique_ptr<IdCheck> ids;  // beside the validator, when the schema declares IDs

  static State* From(void* ctx) { return static_cast<State*>(ctx); }
  long Line() const { return ctxt && ctxt->input ? ctxt->input->line : 0; }
  long Column() const { return ctxt && ctxt->input ? ctxt->input->col : 0; }
  // The first failure wins: a later one changes neither the message nor the position. The parser
  // is stopped because the verdict is already known.
  void IdError(const std::string& message, long line, long column) {
    if (failure->Failed()) return;
    failure->code = KVXML_E_SCHEMA_VIOLATION;
    failure->message = message;
    failure->line = line;
    failure->column = column;
    stopped = true;
    if (ctxt) xmlStopParser(ctxt);
  }
  void IdText(const xmlChar* chars, int length) {
    if (ids && Validating()) ids->Text(chars, length);
  }
  // A piece that is the whole run, such as "abc" right before "</a>", goes to the validator
  // directly and saves a copy. If earlier pieces are waiting, or the bytes after this one cannot
  // be seen, it joins the run so that the text stays in order.
  void AddText(const xmlChar* chars, int length) {
    if (!Validating() || !validation.characters) return;
    if (text.Empty() && EndsAtTag(ctxt, chars, length))
      validation.characters(validation_data, chars, length);
    else
      text.Add(chars, length, ctxt && ctxt->input ? ctxt->input->line : 0,
               ctxt && ctxt->input ? ctxt->input->col : 0);
  }
  // Must run before any other event reaches the validator, or text would arrive after the tag that
  // follows it. Once validation is over, the text is dropped instead.
  void FlushText() {
    if (text.Empty()) return;
    if (Validating() && validation.characters)
      text.Flush(validation.characters, validation_data);
    else
      text.Clear();
  }
  // Called by libxml2 from inside the validator's handlers, so `stopped` may change during any
  // call to them; that is why callers test Validating() again after each step. Warnings are passed
  // over, and only the first error is kept. libxml2 carries the column in int2.
  static void OnValidationError(void* ctx, xmlErrorPtr error) {
    State* s = From(ctx);
    if (!error || error->level < XML_ERR_ERROR || s->failure->Failed()) return;
    s->failure->code = KVXML_E_SCHEMA_VIOLATION;
    s->failure->message = IsFacetFailure(error->message) ? FacetFailureMessage(s->schema)
                                                         : TrimMessage(error->message);
    s->failure->line = error->line;
    s->failure->column = error->int2;
    s->stopped = true;
    if (s->ctxt) xmlStopParser(s->ctxt);
  }
  bool Validating() const { return !stopped && !failure->Failed(); }

  // The character data delivered, against the entity expansion limit that the SAX reader's
  // ExpansionBudget applies: a build that the separate passes would stop is no one-pass
  // success either; the separate passes then give the exact verdict.
  std::size_t text_bytes = 0;
  std::size_t next_check = kExpansionSlackBytes;
  // Compares the text delivered with the input read so far. If the factor were 10, 1,000 bytes of
  // input would allow 10,000 bytes of text. Nothing is compared until the slack is used up, and
  // after that only once per step, which keeps the cost per piece small.
  void CountText(int length) {
    text_bytes += static_cast<std::size_t>(length);
    if (text_bytes < next_check || !ctxt || !ctxt->input || failure->Failed()) return;
    next_check = text_bytes + kExpansionCheckStepBytes;
    // `consumed` counts the bytes already dropped from the parser's buffer, and cur minus base
    // those read from the present one.
    const std::size_t consumed =
        ctxt->input->consumed + static_cast<std::size_t>(ctxt->input->cur - ctxt->input->base);
    if (text_bytes <= kExpansionFactor * consumed) return;
    failure->code = KVXML_E_LIMIT;
    failure->message = ExpansionBudget::kMessage;
    stopped = true;
    // If the stop is deferred, the parser runs on for now, but `stopped` and the failure already
    // keep further events from the validator.
    if (!ParserStopDeferred()) xmlStopParser(ctxt);
  }

  // Like the other plain forwarders below, this calls the builder's handler without a null test,
  // because MakeTee installs it only where the builder has one.
  static void StartDocument(void* ctx) { From(ctx)->user.startDocument(From(ctx)->user_data); }
  // Waiting text goes first, so that its errors come before those of the ID check's end. The
  // builder gets its endDocument even after a failure.
  static void EndDocument(void* ctx) {
    State* s = From(ctx);
    s->FlushText();
    std::string error;
    long line = 0;
    long column = 0;
    if (s->ids && s->Validating() && !s->ids->Finish(&error, &line, &column))
      s->IdError(error, line, column);
    s->user.endDocument(s->user_data);
  }
  static void InternalSubset(void* ctx, const xmlChar* name, const xmlChar* external_id,
                             const xmlChar* system_id) {
    From(ctx)->user.internalSubset(From(ctx)->user_data, name, external_id, system_id);
  }
  static void EntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id,
                         const xmlChar* system_id, xmlChar* content) {
    From(ctx)->user.entityDecl(From(ctx)->user_data, name, type, public_id, system_id, content);
  }
  static void AttributeDecl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type,
                            int def, const xmlChar* default_value, xmlEnumerationPtr tree) {
    From(ctx)->user.attributeDecl(From(ctx)->user_data, elem, fullname, type, def, default_value,
                                  tree);
  }
  static void ElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
    From(ctx)->user.elementDecl(From(ctx)->user_data, name, type, content);
  }
  static void NotationDecl(void* ctx, const xmlChar* name, const xmlChar* public_id,
                           const xmlChar* system_id) {
    From(ctx)->user.notationDecl(From(ctx)->user_data, name, public_id, system_id);
  }
  static void UnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* public_id,
                                 const xmlChar* system_id, const xmlChar* notation) {
    From(ctx)->user.unparsedEntityDecl(From(ctx)->user_data, name, public_id, system_id, notation);
  }
  static xmlEntityPtr GetEntity(void* ctx, const xmlChar* name) {
    return From(ctx)->user.getEntity(From(ctx)->user_data, name);
  }
  static xmlEntityPtr GetParameterEntity(void* ctx, const xmlChar* name) {
    return From(ctx)->user.getParameterEntity(From(ctx)->user_data, name);
  }
  static int IsStandalone(void* ctx) { return From(ctx)->user.isStandalone(From(ctx)->user_data); }
  static int HasInternalSubset(void* ctx) {
    return From(ctx)->user.hasInternalSubset(From(ctx)->user_data);
  }
  static int HasExternalSubset(void* ctx) {
    return From(ctx)->user.hasExternalSubset(From(ctx)->user_data);
  }
  // The builder sees the event first, whatever the validator says. Then the text before the tag is
  // flushed, as it belongs to the parent's content, and only then does the validator get the new
  // element. The ID check comes last and runs only if the validator raised no error, so a schema
  // error takes precedence over an ID error on the same tag.
  static void StartElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                             int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    State* s = From(ctx);
    s->user.startElementNs(s->user_data, localname, prefix, uri, nb_namespaces, namespaces,
                           nb_attributes, nb_defaulted, attributes);
    s->FlushText();
    if (s->Validating() && s->validation.startElementNs)
      s->validation.startElementNs(s->validation_data, localname, prefix, uri, nb_namespaces,
                                   namespaces, nb_attributes, nb_defaulted, attributes);
    std::string error;
    if (s->ids && s->Validating() &&
        !s->ids->Start(localname, uri, nb_namespaces, namespaces, nb_attributes, attributes,
                       s->Line(), s->Column(), &error))
      s->IdError(error, s->Line(), s->Column());
  }
  // The flush must come before the validator's end handler, which judges the element's complete
  // value.
  static void EndElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri) {
    State* s = From(ctx);
    s->user.endElementNs(s->user_data, localname, prefix, uri);
    s->FlushText();
    if (s->Validating() && s->validation.endElementNs)
      s->validation.endElementNs(s->validation_data, localname, prefix, uri);
    std::string error;
    if (s->ids && s->Validating() && !s->ids->End(s->Line(), s->Column(), &error))
      s->IdError(error, s->Line(), s->Column());
  }
  // Counting comes first: if this piece exceeds the limit, the builder still receives it, but
  // AddText and IdText find validation over and ignore it.
  static void Characters(void* ctx, const xmlChar* chars, int length) {
    State* s = From(ctx);
    s->CountText(length);
    s->user.characters(s->user_data, chars, length);
    s->AddText(chars, length);
    s->IdText(chars, length);
  }
  // The validator gets this as ordinary characters, since the schema and not the parser decides
  // whether white space matters there.
  static void IgnorableWhitespace(void* ctx, const xmlChar* chars, int length) {
    State* s = From(ctx);
    s->CountText(length);
    s->user.ignorableWhitespace(s->user_data, chars, length);
    s->AddText(chars, length);
    s->IdText(chars, length);
  }
  // For "ab<![CDATA[cd]]>" the waiting "ab" is flushed before "cd" is passed on, which keeps the
  // value in order. The section itself goes straight to the validator and is not gathered.
  static void CdataBlock(void* ctx, const xmlChar* chars, int length) {
    State* s = From(ctx);
    s->CountText(length);
    s->user.cdataBlock(s->user_data, chars, length);
    s->FlushText();
    if (s->Validating() && s->validation.cdataBlock)
      s->validation.cdataBlock(s->validation_data, chars, length);
    s->IdText(chars, length);
  }
  static void Comment(void* ctx, const xmlChar* value) {
    From(ctx)->user.comment(From(ctx)->user_data, value);
  }
  static void ProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    From(ctx)->user.processingInstruction(From(ctx)->user_data, target, data);
  }
  // These are the parser's own errors, meant for the builder; the validator's go to
  // OnValidationError.
  static void StructuredError(void* ctx, xmlErrorPtr error) {
    From(ctx)->user.serror(From(ctx)->user_data, error);
  }

  // Each handler of the builder's table, called through the tee.
  void MakeTee() {
    // Entries not set below stay null, so a builder's handler missing from the list is not called.
    // The validator depends on the builder too: without a startElementNs there, it would see no
    // start tags either.
    std::memset(&tee, 0, sizeof(tee));
    tee.initialized = XML_SAX2_MAGIC;
#define KV_TEE(field, function) \
  if (user.field) tee.field = function
    KV_TEE(startDocument, StartDocument);
    KV_TEE(endDocument, EndDocument);
    KV_TEE(internalSubset, InternalSubset);
    KV_TEE(entityDecl, EntityDecl);
    KV_TEE(attributeDecl, AttributeDecl);
    KV_TEE(elementDecl, ElementDecl);
    KV_TEE(notationDecl, NotationDecl);
    KV_TEE(unparsedEntityDecl, UnparsedEntityDecl);
    KV_TEE(getEntity, GetEntity);
    KV_TEE(getParameterEntity, GetParameterEntity);
    KV_TEE(isStandalone, IsStandalone);
    KV_TEE(hasInternalSubset, HasInternalSubset);
    KV_TEE(hasExternalSubset, HasExternalSubset);
    KV_TEE(startElementNs, StartElementNs);
    KV_TEE(endElementNs, EndElementNs);
    KV_TEE(characters, Characters);
    KV_TEE(ignorableWhitespace, IgnorableWhitespace);
    KV_TEE(cdataBlock, CdataBlock);
    KV_TEE(comment, Comment);
    KV_TEE(processingInstruction, ProcessingInstruction);
    KV_TEE(serror, StructuredError);
#undef KV_TEE
  }
};

// Holding the handle keeps the compiled schema alive for the State, which refers to it by plain
// pointer.
ValidatingBuild::ValidatingBuild(SchemaHandle schema) : m_schema(std::move(schema)) {}

// The plug goes first, because removing it works on the validation context and writes into the
// State. There is no State if Wrap was not called or there was no schema.
ValidatingBuild::~ValidatingBuild() {
  if (!m_state) return;
  m_state->plug.reset();
  GiveBackValidation(m_state->vctxt);
}

// Call this before the parse and SetParser after it, as SetParser needs the State made here.
// Without a schema the builder's table and user data come back untouched. Null means that
// validation could not start: the failure is set, and `user_data` still holds the builder's own
// value.
xmlSAXHandler* ValidatingBuild::Wrap(xmlSAXHandler* sax, void** user_data) {
  if (!m_schema) return sax;
  m_state.reset(new State);
  State& s = *m_state;
  s.failure = &m_failure;
  s.user = *sax;
  s.user_data = *user_data;
  s.vctxt = TakeValidation(m_schema);
  s.schema = m_schema->schema.get();
  if (s.vctxt) {
    // The State is on the heap, so the address registered here stays valid until the destructor.
    xmlSchemaSetValidStructuredErrors(s.vctxt, State::OnValidationError, &s);
    s.plug.reset(xmlSchemaSAXPlug(s.vctxt, &s.validation_table, &s.validation_data));
  }
  if (!s.plug || !s.validation_table) {
    m_failure.code = E_OUTOFMEMORY;
    m_failure.message = "cannot start the schema validation";
    return nullptr;
  }
  // Copied so that the handlers can be called directly with `validation_data`.
  s.validation = *s.validation_table;
  if (m_schema->ids) s.ids.reset(new IdCheck(*m_schema->ids));
  s.MakeTee();
  *user_data = &s;
  return &s.tee;
}

// Until this is called, positions read as 0 and a failure cannot stop the parser. Without a schema
// it does nothing.
void ValidatingBuild::SetParser(xmlParserCtxtPtr ctxt) {
  if (m_state) m_state->ctxt = ctxt;
}

}  // namespace detail
}  // namespace KVXML
