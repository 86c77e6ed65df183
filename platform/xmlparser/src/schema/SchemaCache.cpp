// File: schema/SchemaCache.cpp
// XMLSchemaCache60 over a process-wide cache of compiled schemas.
#include <kvcom/KvComTest.h>
#include <sys/stat.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Schema.h"

namespace KVXML {
namespace detail {

namespace {

// A compiled schema with the state of every file it was compiled from (the top file first,
// then each file its xs:include, xs:import and xs:redefine read): it is used again only while
// every one of them is as it was.
struct CacheEntry {
  std::vector<FileStamp> files;
  SchemaHandle schema;
  std::string refused_pattern;  // why the pattern check refuses the schema; empty: it does not
  ParseFailure failure;         // without a schema: why it could not be compiled
  // A schema or a failure is kept.
  bool HasOutcome() const { return schema || failure.Failed(); }
  bool Current(std::size_t from = 0) const {
    for (std::size_t i = from; i < files.size(); ++i)
      if (StampOf(files[i].path) != files[i]) return false;
    return !files.empty();
  }
};

// The resolved path of each schema path as it was given, so that a schema used again costs one
// stat of each of its files, not a resolution of every folder of its path.
std::map<std::string, std::string>& SchemaAliases() {
  static auto* aliases = new std::map<std::string, std::string>;  // lives for the process
  return *aliases;
}

bool SameState(const FileStamp& stamp, const struct stat& info) {
  FileStamp now = StampOf(std::string(), info);
  now.path = stamp.path;
  return now == stamp;
}

std::mutex g_schema_mutex;
std::map<std::string, CacheEntry>& SchemaTable() {
  static auto* table = new std::map<std::string, CacheEntry>;  // lives for the process
  return *table;
}

struct CompileErrors {
  ParseFailure failure;
  SchemaLoadReport* loads = nullptr;
  static void OnError(void* ctx, xmlErrorPtr error) {
    auto* self = static_cast<CompileErrors*>(ctx);
    if (self->loads && self->loads->Take(error, !self->failure.Failed())) {
      if (error->level >= XML_ERR_ERROR && !self->failure.Failed())
        self->failure.code = KVXML_E_SCHEMA_LOAD;  // its message once the compilation ends
      return;
    }
    if (!error || error->level < XML_ERR_ERROR || self->failure.Failed()) return;
    self->failure.code = KVXML_E_SCHEMA_LOAD;
    self->failure.message = TrimMessage(error->message);
    if (error->file && *error->file)
      self->failure.message = std::string(error->file) + ": " + self->failure.message;
    self->failure.line = error->line;
    self->failure.column = error->int2;
  }
};

// Routes the calling thread's structured errors to `errors` while it lives: the schema
// compiler parses its files with contexts of its own that have no handler.
class ScopedThreadErrors {
 public:
  explicit ScopedThreadErrors(CompileErrors* errors)
      : m_func(xmlStructuredError), m_context(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(errors, CompileErrors::OnError);
  }
  ~ScopedThreadErrors() { xmlSetStructuredErrorFunc(m_context, m_func); }

 private:
  xmlStructuredErrorFunc m_func;
  void* m_context;
};

// The entry's outcome: its failure when it holds no schema; else its schema, unless the pattern
// check refuses it and its patterns are not trusted.
SchemaHandle Outcome(const CacheEntry& entry, bool trusted_patterns, ParseFailure* failure) {
  if (!entry.schema) {
    *failure = entry.failure;
    return nullptr;
  }
  if (trusted_patterns || entry.refused_pattern.empty()) return entry.schema;
  failure->code = KVXML_E_SCHEMA_LOAD;
  failure->message = entry.refused_pattern;
  return nullptr;
}

// The outcome of an earlier compile of `path` as given, found without resolving its folders,
// while its top file is in the state `info` shows and its other files are as they were. False
// when there is none: the path is then resolved. Called with g_schema_mutex held.
bool CachedByAlias(const std::string& path, const struct stat& info, bool trusted_patterns,
                   ParseFailure* failure, SchemaHandle* schema) {
  const auto alias = SchemaAliases().find(path);
  if (alias == SchemaAliases().end()) return false;
  const CacheEntry& entry = SchemaTable()[alias->second];
  if (!entry.HasOutcome() || entry.files.empty() || !SameState(entry.files[0], info) ||
      !entry.Current(1))
    return false;
  *schema = Outcome(entry, trusted_patterns, failure);
  return true;
}

// Compiles the schema file `key` (a resolved path) with its loads confined to its folder and
// the folders below: the schema, null when libxml2 cannot compile it. `errors` gets the first
// failure, `files` every file read, stamped before it was read, and `patterns` the pattern
// check's verdict on them once the schema compiled.
LibxmlSchemaHandle CompileFiles(const std::string& key, CompileErrors* errors,
                                std::vector<FileStamp>* files, SchemaPatterns* patterns) {
  LibxmlSchemaHandle schema;
  ScopedLoadGuard guard(CanonicalDirectory(key));
  guard.RecordLoads(files);
  SchemaLoadReport loads(&guard);
  errors->loads = &loads;
  {
    ScopedThreadErrors thread_errors(errors);
    if (SchemaParserHandle pctxt(xmlSchemaNewParserCtxt(key.c_str())); pctxt) {
      xmlSchemaSetParserStructuredErrors(pctxt.get(), CompileErrors::OnError, errors);
      schema.reset(xmlSchemaParse(pctxt.get()));
    }
    guard.RecordLoads(nullptr);  // the check below reads the same files again
    errors->loads = nullptr;
    loads.Finish(&errors->failure);
    if (schema && !errors->failure.Failed()) *patterns = CheckSchemaPatterns(*files);
  }
  if (!guard.Refused().empty()) {
    errors->failure = RefusedLoadFailure(guard.Refused());
    errors->failure.code = KVXML_E_SCHEMA_LOAD;
  }
  return schema;
}

SchemaHandle CompileSchema(const std::string& path, ParseFailure* failure, bool trusted_patterns) {
  EnsureParserPolicy();
  ScopedCLocale numbers;  // facet values are read as numbers
  struct stat info;
  if (!path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::lock_guard<std::mutex> lock(g_schema_mutex);
    SchemaHandle cached;
    if (CachedByAlias(path, info, trusted_patterns, failure, &cached)) return cached;
  }
  char resolved[PATH_MAX];
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !realpath(path.c_str(), resolved)) {
    failure->code = KVXML_E_SCHEMA_LOAD;
    failure->message = "cannot open the schema file \"" + path + "\"";
    return nullptr;
  }
  const std::string key(resolved);
  std::lock_guard<std::mutex> lock(g_schema_mutex);
  SchemaAliases()[path] = key;
  CacheEntry& entry = SchemaTable()[key];
  if (entry.HasOutcome() && entry.Current()) return Outcome(entry, trusted_patterns, failure);
  entry.schema.reset();
  entry.failure = ParseFailure();
  entry.files.clear();

  CompileErrors errors;
  SchemaPatterns patterns;
  // Each file is stamped before it is read: a change while it is compiled shows next time.
  std::vector<FileStamp> files(1, StampOf(key));
  LibxmlSchemaHandle schema = CompileFiles(key, &errors, &files, &patterns);
  if (!schema || errors.failure.Failed()) {
    const bool compiled = schema != nullptr;
    schema.reset();
    *failure = errors.failure;
    if (!failure->Failed() || failure->message.empty()) {
      failure->code = KVXML_E_SCHEMA_LOAD;
      failure->message = "the schema \"" + path + "\" cannot be compiled";
    }
    // What libxml2 cannot compile costs once too, while its files stay as they were.
    if (!compiled) {
      entry.failure = *failure;
      entry.files = std::move(files);
    }
    return nullptr;
  }
  // The top file is read through the loader too: it is stamped once.
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].path == key) files.erase(files.begin() + static_cast<std::ptrdiff_t>(i--));
  entry.files = std::move(files);
  const xmlSchemaPtr compiled = schema.get();
  entry.schema = std::make_shared<CompiledSchema>(std::move(schema));
  entry.refused_pattern = patterns.refused;
  RememberSchemaPatterns(compiled, std::move(patterns.patterns));
  return Outcome(entry, trusted_patterns, failure);
}

}  // namespace

HRESULT SchemaCache::add(BSTR namespace_uri, VARIANT schema) {
  KV_COM_FAULT_POINT("IXMLDOMSchemaCollection::add");
  if (schema.vt != VT_BSTR) return E_INVALIDARG;
  const std::wstring ns(namespace_uri ? namespace_uri : L"", SysStringLen(namespace_uri));
  Slot& slot = m_slots[ns];
  slot.failure = ParseFailure();
  slot.schema = CompileSchema(PathFromWide(schema.bstrVal, SysStringLen(schema.bstrVal)),
                              &slot.failure, m_trusted_patterns);
  if (slot.schema) return S_OK;
  std::wstring text;
  AppendUtf8AsWide(text, slot.failure.message.data(), slot.failure.message.size());
  KvComSetErrorInfo(text.c_str());
  return slot.failure.code;
}

HRESULT SchemaCache::putFeature(const wchar_t* name, VARIANT_BOOL value) {
  if (!name || std::wcscmp(name, L"trusted-patterns") != 0) return E_INVALIDARG;
  m_trusted_patterns = value != VARIANT_FALSE;
  return S_OK;
}

SchemaHandle SchemaCache::Pick(ParseFailure* failure) const {
  const Slot* slot = nullptr;
  auto it = m_slots.find(std::wstring());
  if (it != m_slots.end())
    slot = &it->second;
  else if (m_slots.size() == 1)
    slot = &m_slots.begin()->second;
  if (!slot) return PickSchema(nullptr, failure);
  if (!slot->schema) *failure = slot->failure;
  return slot->schema;
}

SchemaHandle PickSchema(const SchemaCache* cache, ParseFailure* failure) {
  if (cache) return cache->Pick(failure);
  failure->code = KVXML_E_SCHEMA_LOAD;
  failure->message = "no schema to validate against";
  return nullptr;
}

HRESULT CreateSchemaCache(const IID& iid, void** out) {
  EnsureParserPolicy();
  return CreateInstance<SchemaCache>(iid, out);
}

}  // namespace detail
}  // namespace KVXML
