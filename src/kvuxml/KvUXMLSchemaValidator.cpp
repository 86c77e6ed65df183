// File: src/kvuxml/KvUXMLSchemaValidator.cpp
// Schema validation by SAX: the document element's start tag gives its noNamespaceSchemaLocation,
// and the whole file is validated against that schema. A validation of the named schema does
// both in one parse, which takes up the schema at the document element; with a given schema
// (or for a DOM load that validates) a first pass stops at the document element.

#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include "KvUXMLNotStarted.h"
#include "KvUXMLSchemaValidator_impl.h"

namespace {

constexpr wchar_t kSchemaLocationName[] = L"noNamespaceSchemaLocation";
constexpr int kSchemaLocationLength = sizeof(kSchemaLocationName) / sizeof(wchar_t) - 1;
// What the schema lookup of the utility module is asked for.
constexpr unsigned kFindDataFileFlags = 60;

bool IsSchemaLocationName(const wchar_t* name, int length) {
  return name && length == kSchemaLocationLength &&
         std::wmemcmp(name, kSchemaLocationName, kSchemaLocationLength) == 0;
}

// "." and ".." are directory names, never schema files; the lookup refuses them too.
bool IsPlainFileName(const KvUWideStringBuffer& name) {
  const std::wstring& text = name.Str();
  if (text.empty() || text == L"." || text == L"..") return false;
  return text.find_first_of(std::wstring(L"/\0", 2)) == std::wstring::npos;
}

}  // namespace

KvUXMLSchemaValidator::KvUXMLSchemaValidator()
    : m_schema_directory(L"schemas"), m_pimpl(new Impl) {}

KvUXMLSchemaValidator::KvUXMLSchemaValidator(const KvUXMLSchemaValidator& other)
    : ISAXContentHandler(other),
      ISAXErrorHandler(other),
      m_root_seen(other.m_root_seen),
      m_result(other.m_result),
      m_error_hresult(other.m_error_hresult),
      m_error_message(other.m_error_message),
      m_error_line(other.m_error_line),
      m_error_column(other.m_error_column),
      m_schema_directory(other.m_schema_directory),
      m_schema_uri(other.m_schema_uri),
      m_schema_file(other.m_schema_file),
      m_schema_path(other.m_schema_path),
      m_pimpl(new Impl(*other.m_pimpl)) {}

KvUXMLSchemaValidator& KvUXMLSchemaValidator::operator=(const KvUXMLSchemaValidator& other) {
  if (this == &other) return *this;
  *m_pimpl = *other.m_pimpl;
  m_root_seen = other.m_root_seen;
  m_result = other.m_result;
  m_error_hresult = other.m_error_hresult;
  m_error_message = other.m_error_message;
  m_error_line = other.m_error_line;
  m_error_column = other.m_error_column;
  m_schema_directory = other.m_schema_directory;
  m_schema_uri = other.m_schema_uri;
  m_schema_file = other.m_schema_file;
  m_schema_path = other.m_schema_path;
  return *this;
}

KvUXMLSchemaValidator::~KvUXMLSchemaValidator() = default;

void KvUXMLSchemaValidator::SetTrustedPatterns(bool trusted) {
  m_pimpl->trusted_patterns = trusted;
}

bool KvUXMLSchemaValidator::GetTrustedPatterns() const {
  return m_pimpl->trusted_patterns;
}

long KvUXMLSchemaValidator::GetErrorCode() const {
  return m_error_hresult;
}

int KvUXMLSchemaValidator::GetErrorLine() const {
  return m_error_line;
}

int KvUXMLSchemaValidator::GetErrorColumn() const {
  return m_error_column;
}

HRESULT KvUXMLSchemaValidator::Impl::NewSchemaCache(const KvUXMLSchemaValidator& v,
                                                    KVXML::IXMLDOMSchemaCollectionPtr& cache) {
  const HRESULT created = cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60));
  if (FAILED(created) || !v.m_pimpl->trusted_patterns) return created;
  void* raw = nullptr;
  if (FAILED(cache->QueryInterface(KV_UUIDOF(KVXML::ISchemaCacheSettings), &raw)) || !raw)
    return E_NOINTERFACE;
  auto* settings = static_cast<KVXML::ISchemaCacheSettings*>(raw);
  const HRESULT set = settings->putFeature(L"trusted-patterns", VARIANT_TRUE);
  settings->Release();
  return set;
}

void KvUXMLSchemaValidator::SetSchemaDirectory(const wchar_t* directory) {
  m_schema_directory.SetString(directory);
}

bool KvUXMLSchemaValidator::SetSchemaFile(const wchar_t* path) {
  if (!path || !*path) {
    m_pimpl->given_schema_path.SetEmptyString();
    return true;
  }
  const std::string narrow = KvUUtf8::PathToUtf8(path);
  struct stat info {};
  if (::stat(narrow.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(narrow.c_str(), R_OK) != 0)
    return false;
  m_pimpl->given_schema_path.SetString(path);
  return true;
}

const wchar_t* KvUXMLSchemaValidator::GetSchemaURI() const {
  return m_schema_uri.GetString();
}

const wchar_t* KvUXMLSchemaValidator::GetErrorMessage() const {
  return m_error_message.GetString();
}

void KvUXMLSchemaValidator::Impl::Reset(KvUXMLSchemaValidator& v) {
  v.m_result = ResultValid;
  v.m_error_hresult = 0;
  v.m_error_message.SetEmptyString();
  v.m_error_line = 0;
  v.m_error_column = 0;
}

KvUXMLSchemaValidator::ValidationResult KvUXMLSchemaValidator::ValidateURL(const wchar_t* url) {
  if (!url) url = L"";
  KVXML::RegisterClasses();
  ISequentialStream* raw = nullptr;
  // One parse needs none of the bytes kept; the first pass's are read again by the second.
  if (FAILED(KVXML::CreateFileStreamSource(url, &raw, !m_pimpl->given_schema_path.IsEmpty())))
    KvComIssueError(E_OUTOFMEMORY);
  _com_ptr_t<ISequentialStream> source(raw, false);
  return ValidateSource(source);
}

KvUXMLSchemaValidator::ValidationResult KvUXMLSchemaValidator::Impl::Start(
    KvUXMLSchemaValidator& v, ISequentialStream* source, KVXML::ISAXXMLReaderPtr& reader,
    KVXML::IXMLDOMSchemaCollectionPtr& cache) {
  Reset(v);
  if (!FindSchema(v, source)) {
    v.m_result = ResultSchemaNotFound;
    return ResultSchemaNotFound;
  }
  KVXML::RegisterClasses();
  if (FAILED(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)))) return ResultFailed;
  if (FAILED(NewSchemaCache(v, cache))) return ResultFailed;
  return ResultValid;
}

KvUXMLSchemaValidator::ValidationResult KvUXMLSchemaValidator::ValidateSource(
    ISequentialStream* source) {
  if (m_pimpl->given_schema_path.IsEmpty()) return Impl::ValidateInOnePass(*this, source);
  KVXML::ISAXXMLReaderPtr reader;
  KVXML::IXMLDOMSchemaCollectionPtr cache;
  if (const ValidationResult early = Impl::Start(*this, source, reader, cache);
      early != ResultValid)
    return early;

  _variant_t schema_v(m_schema_path.GetString());
  _bstr_t no_namespace(L"");
  cache->add(no_namespace.GetBSTR(), schema_v);
  _variant_t cache_v(static_cast<IUnknown*>(cache.GetInterfacePtr()), true);
  _variant_t source_v(static_cast<IUnknown*>(source), true);

  reader->putContentHandler(static_cast<KVXML::ISAXContentHandler*>(this));
  reader->putErrorHandler(static_cast<KVXML::ISAXErrorHandler*>(this));
  reader->putFeature(L"schema-validation", VARIANT_TRUE);
  reader->putProperty(L"schemas", cache_v);
  // Character data and the elements past the first pass are nothing to this handler: the
  // reader need not convert their text and names.
  reader->putFeature(L"character-data", VARIANT_FALSE);
  reader->putFeature(L"element-events", VARIANT_FALSE);
  Impl::NoteFailedParse(*this, reader->parse(source_v));

  schema_v.Clear();
  cache_v.Clear();
  source_v.Clear();
  cache = nullptr;
  reader = nullptr;
  return static_cast<ValidationResult>(m_result);
}

void KvUXMLSchemaValidator::Impl::NoteFailedParse(KvUXMLSchemaValidator& v, HRESULT parsed) {
  // A parse that failed without telling the error handler (the parser may lose its own
  // well-formedness errors while a schema is plugged in) is no valid file either.
  if (FAILED(parsed) && v.m_result < ResultNotValid) {
    v.m_result = ResultNotValid;
    v.m_error_hresult = parsed;
    BSTR description = KvComTakeErrorInfo();
    v.m_error_message.SetString(description ? description : _com_error(parsed).ErrorMessage());
    SysFreeString(description);
  }
}

// The two passes in one: the reader of the first pass goes on past the document element with
// the schema it names (TakeUpSchema). Until that element it is the first pass, whose parse has
// no error handler: what it reports there is not recorded, and a parse that ends before it
// finds no schema.
KvUXMLSchemaValidator::ValidationResult KvUXMLSchemaValidator::Impl::ValidateInOnePass(
    KvUXMLSchemaValidator& v, ISequentialStream* source) {
  Reset(v);
  KVXML::ISAXXMLReaderPtr reader = NewLocatingReader(v);
  if (!reader) {
    v.m_result = ResultSchemaNotFound;
    return ResultSchemaNotFound;
  }
  OnePass one{reader.GetInterfacePtr(), ResultValid, nullptr};
  v.m_pimpl->one_pass = &one;
  reader->putContentHandler(static_cast<KVXML::ISAXContentHandler*>(&v));
  reader->putErrorHandler(static_cast<KVXML::ISAXErrorHandler*>(&v));
  reader->putFeature(L"character-data", VARIANT_FALSE);
  _variant_t source_v(static_cast<IUnknown*>(source), true);
  const HRESULT parsed = reader->parse(source_v);
  source_v.Clear();
  v.m_pimpl->one_pass = nullptr;
  one.cache = nullptr;
  reader = nullptr;
  if (v.m_root_seen == 0 || one.early != ResultValid) {
    // As the passes answer: a schema not found is the validation's result, a parser object
    // that cannot be made is not.
    v.m_result = one.early == ResultFailed ? ResultValid : ResultSchemaNotFound;
    return one.early == ResultFailed ? ResultFailed : ResultSchemaNotFound;
  }
  NoteFailedParse(v, parsed);
  return static_cast<ValidationResult>(v.m_result);
}

HRESULT KvUXMLSchemaValidator::Impl::TakeUpSchema(KvUXMLSchemaValidator& v) {
  OnePass& one = *v.m_pimpl->one_pass;
  if (v.m_schema_file.IsEmpty() || !IsPlainFileName(v.m_schema_file) ||
      !KvUResource::FindDataFile(v.m_schema_directory.GetString(), v.m_schema_file.GetString(),
                                 &v.m_schema_path, kFindDataFileFlags)) {
    one.early = ResultSchemaNotFound;
    return E_FAIL;
  }
  // The parser objects the validating pass would make, so that a failure to make one gives the
  // same result.
  KVXML::RegisterClasses();
  KVXML::ISAXXMLReaderPtr second;
  if (FAILED(second.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60))) ||
      FAILED(NewSchemaCache(v, one.cache))) {
    one.early = ResultFailed;
    return E_FAIL;
  }
  second = nullptr;
  _variant_t schema_v(v.m_schema_path.GetString());
  _bstr_t no_namespace(L"");
  // A schema that does not compile is reported by the parse, as it goes on.
  one.cache->add(no_namespace.GetBSTR(), schema_v);
  _variant_t cache_v(static_cast<IUnknown*>(one.cache.GetInterfacePtr()), true);
  // Past the document element nothing is this handler's but the verdict.
  one.reader->putFeature(L"element-events", VARIANT_FALSE);
  one.reader->putFeature(L"schema-validation", VARIANT_TRUE);
  one.reader->putProperty(L"schemas", cache_v);
  return S_OK;
}

KvUXMLSchemaValidator::ValidationResult KvUXMLSchemaValidator::PrepareValidatedLoad(
    ISequentialStream* source, ISequentialStream** validating) {
  *validating = nullptr;
  // The same parser objects as ValidateSource makes, so that a failure to make one gives the
  // same result.
  KVXML::ISAXXMLReaderPtr reader;
  KVXML::IXMLDOMSchemaCollectionPtr cache;
  if (const ValidationResult early = Impl::Start(*this, source, reader, cache);
      early != ResultValid)
    return early;
  _variant_t schema_v(m_schema_path.GetString());
  _bstr_t no_namespace(L"");
  // A schema that does not compile is reported by the validating pass: ValidateSource.
  if (FAILED(cache->add(no_namespace.GetBSTR(), schema_v))) return ResultValid;
  if (FAILED(KVXML::CreateValidatingSource(source, cache, validating))) *validating = nullptr;
  return ResultValid;
}

bool KvUXMLSchemaValidator::Impl::FindSchema(KvUXMLSchemaValidator& v, ISequentialStream* source) {
  // With a given schema the first pass still reads the location, for the file version.
  const bool located = v.LocateSchema(source);
  if (v.m_pimpl->given_schema_path.IsEmpty()) return located;
  v.m_schema_path.SetString(v.m_pimpl->given_schema_path.GetString());
  return true;
}

KVXML::ISAXXMLReaderPtr KvUXMLSchemaValidator::Impl::NewLocatingReader(KvUXMLSchemaValidator& v) {
  v.m_root_seen = 0;
  v.m_schema_uri.SetEmptyString();
  v.m_schema_file.SetEmptyString();
  v.m_schema_path.SetEmptyString();

  KVXML::RegisterClasses();
  KVXML::ISAXXMLReader* raw_reader = nullptr;
  const HRESULT created =
      CoCreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60), nullptr, CLSCTX_ALL,
                       KV_UUIDOF(KVXML::ISAXXMLReader), reinterpret_cast<void**>(&raw_reader));
  if (FAILED(created) || !raw_reader) {
    // The one failure here the caller can mend: say what it is.
    if (const char* reason = kvuxml::NotStartedReason(created)) {
      v.m_error_hresult = created;
      v.m_error_message.SetString(KvUUtf8::ToWide(reason).c_str());
    }
    return nullptr;
  }
  return KVXML::ISAXXMLReaderPtr(raw_reader, false);
}

bool KvUXMLSchemaValidator::LocateSchema(ISequentialStream* source) {
  KVXML::ISAXXMLReaderPtr reader = Impl::NewLocatingReader(*this);
  if (!reader) return false;
  reader->putContentHandler(static_cast<KVXML::ISAXContentHandler*>(this));
  _variant_t source_v(static_cast<IUnknown*>(source), true);
  reader->parse(source_v);  // ends at the document element: startElement answers E_FAIL there
  source_v.Clear();
  reader = nullptr;

  if (m_schema_file.IsEmpty()) return false;
  // The file name comes from the document: never let it name anything but a file of the schema
  // directory.
  if (!IsPlainFileName(m_schema_file)) return false;
  return KvUResource::FindDataFile(m_schema_directory.GetString(), m_schema_file.GetString(),
                                   &m_schema_path, kFindDataFileFlags);
}

// The lookup without a reference: the validator's owner deletes it, and the parser holds its
// handlers only during one validation, so AddRef and Release count nothing (and answer 0). The
// parser module's objects that live as long as a call follow the same rule through its
// CallScopedComBase; that header is private to the module, so this exported class keeps its
// own table of two interfaces.
HRESULT KvUXMLSchemaValidator::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == KV_UUIDOF(KVXML::ISAXContentHandler) || iid == KV_UUIDOF(IUnknown)) {
    *out = static_cast<KVXML::ISAXContentHandler*>(this);
    return S_OK;
  }
  if (iid == KV_UUIDOF(KVXML::ISAXErrorHandler)) {
    *out = static_cast<KVXML::ISAXErrorHandler*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT KvUXMLSchemaValidator::putDocumentLocator(KVXML::ISAXLocator*) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::startDocument() {
  return S_OK;
}

HRESULT KvUXMLSchemaValidator::endDocument() {
  m_result = ResultValid;
  return S_OK;
}

HRESULT KvUXMLSchemaValidator::startPrefixMapping(const wchar_t*, int, const wchar_t*, int) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::endPrefixMapping(const wchar_t*, int) {
  return S_OK;
}

HRESULT KvUXMLSchemaValidator::startElement(const wchar_t*, int, const wchar_t*, int,
                                            const wchar_t*, int,
                                            KVXML::ISAXAttributes* attributes) {
  if (m_root_seen != 0) return S_OK;

  int count = 0;
  if (attributes) attributes->getLength(&count);
  for (int i = 0; i < count; ++i) {
    const wchar_t* name = nullptr;
    int name_length = 0;
    if (FAILED(attributes->getLocalName(i, &name, &name_length))) continue;
    if (!IsSchemaLocationName(name, name_length)) continue;
    const wchar_t* value = nullptr;
    int value_length = 0;
    if (FAILED(attributes->getValue(i, &value, &value_length))) continue;
    if (!value) value_length = 0;
    m_schema_uri.SetString(value ? value : L"", static_cast<std::size_t>(value_length));
    // Only "/" separates: a backslash is part of the file name.
    const KvUWideString location(m_schema_uri);
    const wchar_t* slash = location.FindLastChar(L'/');
    m_schema_file.SetString(slash ? slash + 1 : location.GetString());
    // No break: with several such attributes the last one decides.
  }
  m_root_seen = 1;
  return m_pimpl->one_pass ? Impl::TakeUpSchema(*this) : E_FAIL;  // the first pass ends here
}

HRESULT KvUXMLSchemaValidator::endElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*,
                                          int) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::characters(const wchar_t*, int) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::ignorableWhitespace(const wchar_t*, int) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::processingInstruction(const wchar_t*, int, const wchar_t*, int) {
  return S_OK;
}
HRESULT KvUXMLSchemaValidator::skippedEntity(const wchar_t*, int) {
  return S_OK;
}

HRESULT KvUXMLSchemaValidator::error(KVXML::ISAXLocator* locator, const wchar_t* message,
                                     HRESULT code) {
  return Impl::RecordError(*this, locator, message, code);
}

HRESULT KvUXMLSchemaValidator::fatalError(KVXML::ISAXLocator* locator, const wchar_t* message,
                                          HRESULT code) {
  return Impl::RecordError(*this, locator, message, code);
}

HRESULT KvUXMLSchemaValidator::ignorableWarning(KVXML::ISAXLocator*, const wchar_t*, HRESULT) {
  if (m_pimpl->one_pass && m_root_seen == 0) return S_OK;
  if (m_result < ResultWarnings) m_result = ResultWarnings;
  return S_OK;
}

HRESULT KvUXMLSchemaValidator::Impl::RecordError(KvUXMLSchemaValidator& v,
                                                 KVXML::ISAXLocator* locator,
                                                 const wchar_t* message, HRESULT code) {
  if (v.m_result >= ResultNotValid || (v.m_pimpl->one_pass && v.m_root_seen == 0)) return S_OK;
  v.m_result = ResultNotValid;
  v.m_error_hresult = code;
  v.m_error_message.SetString(message);
  int line = 0;
  int column = 0;
  if (locator) {
    locator->getLineNumber(&line);
    locator->getColumnNumber(&column);
  }
  v.m_error_line = line;
  v.m_error_column = column;
  return S_OK;
}
