// File: src/kvuxml/KvUXMLDOMReadStream.cpp
// The read stream: opening (validation, loading, file version), navigation by element name,
// the text readers and the typed readers with their locale-independent number conversions.

#include <kvcom/KvCLocale.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUNameDict.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <locale.h>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <utility>

#include "KvUXMLDOMReadStream_impl.h"
#include "KvUXMLNotStarted.h"
#include "KvUXMLOverride.h"
#include "KvUXMLThreadLocale.h"

using kvuxml::KvBstr;

namespace {

// A parser call whose result is tested: a failure records the call's source line, its result
// and its text, and the operation answers false.
void RecordComFailure(KvUXMLDOMStream* stream, KvUXMLDOMStream::ErrorCode code, int line,
                      HRESULT hr, const char* command) {
  KvUStringBuffer message;
  message.Format("%s: %d: COM error: %d, processing command: %s", __FILE__, line,
                 static_cast<int>(hr), command);
  if (const char* reason = kvuxml::NotStartedReason(hr)) {
    message.Append(" (");
    message.Append(reason);
    message.Append(")");
  }
  stream->SetErrorCode(code, message);
}

#define KV_GUARDED_TEXT(code, text, call)                             \
  do {                                                                \
    const HRESULT kv_guarded_hr_ = (call);                            \
    if (FAILED(kv_guarded_hr_)) {                                     \
      RecordComFailure(this, (code), __LINE__, kv_guarded_hr_, text); \
      return false;                                                   \
    }                                                                 \
  } while (0)
// Most guarded calls record ComCallFailed; the command text is the call as written.
#define KV_CALL(call) KV_GUARDED_TEXT(ComCallFailed, #call, call)

// Sets `element` to the node as an element, or to null when the node is none (a comment, text,
// a processing instruction, the document).
void AsElement(const KVXML::DOMNodeRef& node, KVXML::DOMNodeRef& element) {
  element = node.IsElement() ? node : KVXML::DOMNodeRef();
}

// The text of a value the parser answered; a value that is not a string is converted to one.
void StoreVariantText(_variant_t& value, KvUWideStringBuffer* out) {
  if (value.vt != VT_BSTR) value.ChangeType(VT_BSTR);
  // The length is taken from the BSTR and not from a terminator. SysStringLen of null is 0, so a
  // null string is stored as the empty text.
  out->SetString(value.bstrVal ? value.bstrVal : L"", SysStringLen(value.bstrVal));
}

// For the %s arguments of the messages, which need a string even when no file name is held.
const wchar_t* Text(const KvUWideString& text) {
  return text.GetString() ? text.GetString() : L"";
}

// Names are short: a loop of our own beats a call of memcmp.
bool SameName(const KVXML::DOMTextView& found, const KVXML::DOMTextView& wanted) {
  // Equal lengths are required first, so the loop can index both views by one bound. The
  // comparison is byte for byte and therefore case sensitive, and neither view needs a terminator.
  if (found.length != wanted.length) return false;
  for (std::size_t i = 0; i < found.length; ++i)
    if (found.data[i] != wanted.data[i]) return false;
  return true;
}

// UTF-8 of the tree into wide text, into `out`'s own storage.
void StoreWide(const char* text, std::size_t length, std::wstring* out) {
  // AppendWide adds to what is there, so without the clear a second read into the same string
  // would join both texts.
  out->clear();
  KvUUtf8::AppendWide(*out, text, length);
}

std::wstring Wide(const KVXML::DOMTextView& view) {
  std::wstring text;
  StoreWide(view.data, view.length, &text);
  return text;
}

// The readers' texts (KvUXMLDOMReadStream::TextRead) in the wide forms.
template <class TextRead>
std::wstring WideText(const TextRead& text) {
  std::wstring wide;
  StoreWide(text.text, text.length, &wide);
  return wide;
}

template <class TextRead>
void StoreWideString(const TextRead& text, KvUWideString* value) {
  // One scratch string per thread, so streams used on different threads do not share it. SetString
  // is given data and length before the next read overwrites the scratch.
  thread_local std::wstring scratch;  // keeps its storage: a warm read allocates no scratch
  StoreWide(text.text, text.length, &scratch);
  value->SetString(scratch.data(), scratch.size());
}

// A text read through a derived stream's wide reader, as UTF-8 in `scratch`.
template <class TextRead>
void PointAtUtf8(const KvUWideStringBuffer& wide, std::string* scratch, TextRead* text) {
  // The text answered points into *scratch and not into a copy. It holds until that string is
  // changed, which the next read with the same scratch does, so a caller has to convert or store
  // it first.
  scratch->clear();
  KvUUtf8::AppendUtf8(*scratch, wide.GetString(), wide.GetLength());
  text->text = scratch->data();
  text->length = scratch->size();
  text->found = true;
}

// ---------------------------------------------------------------------------------------------
// Conversions of the texts read. Each stores its value only when the text converts and leaves
// the out value as it was otherwise.
//
// Number conversions over UTF-8 text, the same in every process locale: leading white space and
// an optional sign are skipped, whatever follows the number is ignored, and at least one digit
// must be read.

bool IsSpace(char c) {
  // The range from tab to carriage return covers the codes 9 to 13: tab, line feed, vertical tab,
  // form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The sign is kept apart from the magnitude so that each ConvertText can apply its own range. When
// overflow is set, magnitude holds just the leading digits that still fitted, so a reader of this
// struct must test overflow first.
struct Decimal {
  bool digits = false;    // at least one digit was read
  bool negative = false;  // a minus sign came first
  bool overflow = false;  // the magnitude does not fit 64 bits
  std::uint64_t magnitude = 0;
};

// The value of a decimal digit, or 10 or more for any other character.
std::uint32_t DigitValue(char c) {
  // The subtraction is unsigned, so characters below '0' wrap to huge values: a space gives 32 -
  // 48 = 4294967280. One test for less than 10 thus checks both ends of the digit range.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - std::uint32_t{'0'};
}

// Reads [p, end) without needing a terminator. For " -42abc" it skips the space, notes the minus
// sign, reads 42 and stops at 'a'. For "abc" or a lone "-" no digit is read and digits stays
// false, which the callers take as text that does not convert.
Decimal ParseDecimal(const char* p, const char* end) {
  Decimal d;
  while (p != end && IsSpace(*p)) ++p;
  // The increment consumes either sign, and just one: in "+-5" the second sign is no digit, so
  // nothing is read.
  if (p != end && (*p == '+' || *p == '-')) d.negative = *p++ == '-';
  // Nineteen digits always fit 64 bits; only longer numbers need the overflow test.
  std::uint64_t magnitude = 0;
  // Leading zeros count as digits here. A number padded with zeros beyond nineteen digits goes on
  // in the tested loop with a small magnitude and does not overflow there.
  int count = 0;
  for (std::uint32_t digit; count < 19 && p != end && (digit = DigitValue(*p)) < 10; ++p, ++count)
    magnitude = magnitude * 10 + digit;
  d.digits = count != 0;
  if (count == 19) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t digit; p != end && (digit = DigitValue(*p)) < 10; ++p) {
      if (d.overflow) continue;
      // The largest 64-bit value is 18446744073709551615. With 1844674407370955161 read so far, a
      // following 5 still fits and a 6 does not. The test comes before the multiplication, since
      // afterwards the value would already have wrapped.
      if (magnitude > kMax / 10 || (magnitude == kMax / 10 && digit > kMax % 10)) {
        d.overflow = true;
        continue;
      }
      magnitude = magnitude * 10 + digit;
    }
  }
  d.magnitude = magnitude;
  return d;
}

// Values out of range are clamped and still count as converted: "2147483648" gives 2147483647 and
// "-3000000000" gives -2147483648. The negative side may go one further than the positive one, and
// the sign is applied in 64 bits because the magnitude 2147483648 has no int32 form.
bool ConvertText(const char* text, std::size_t length, std::int32_t* out) {
  const Decimal d = ParseDecimal(text, text + length);
  if (!d.digits) return false;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
  if (d.negative) {
    *out = d.overflow || d.magnitude > kMaxPositive + 1
               ? std::numeric_limits<std::int32_t>::min()
               : static_cast<std::int32_t>(-static_cast<std::int64_t>(d.magnitude));
  } else {
    *out = d.overflow || d.magnitude > kMaxPositive ? std::numeric_limits<std::int32_t>::max()
                                                    : static_cast<std::int32_t>(d.magnitude);
  }
  return true;
}

// A minus sign is accepted and wraps modulo 2^64, so "-1" gives 18446744073709551615. An
// overflowing magnitude gives the maximum, whatever its sign.
bool ConvertText(const char* text, std::size_t length, std::uint64_t* out) {
  const Decimal d = ParseDecimal(text, text + length);
  if (!d.digits) return false;
  if (d.overflow)
    *out = std::numeric_limits<std::uint64_t>::max();
  else
    *out = d.negative ? std::uint64_t{0} - d.magnitude : d.magnitude;
  return true;
}

// True when the text is `word` with nothing but white space around it.
bool IsWord(const char* p, const char* end, const char* word, std::size_t word_length) {
  while (p != end && IsSpace(*p)) ++p;
  while (end != p && IsSpace(end[-1])) --end;
  return static_cast<std::size_t>(end - p) == word_length && std::memcmp(p, word, word_length) == 0;
}

// A bool is a number (true when not zero) or one of the words "true" and "false", which a file
// valid against its schema may hold; only the exact lower-case words count.
bool ConvertText(const char* text, std::size_t length, bool* out) {
  const Decimal d = ParseDecimal(text, text + length);
  if (!d.digits) {
    if (IsWord(text, text + length, "true", 4)) {
      *out = true;
      return true;
    }
    if (!IsWord(text, text + length, "false", 5)) return false;
    *out = false;
    return true;
  }
  *out = d.overflow || d.magnitude != 0;
  return true;
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// strtod's reading of a number under "C", done by std::from_chars where the two agree: plain
// decimal and exponent forms with at most a minus sign, whose value is in range. A plus sign,
// hexadecimal forms, infinity and NaN texts and results out of range are read by strtod_l.
// `text` is terminated by a zero.
double ParseNarrowDouble(const char* text, std::size_t length, bool* read) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  const bool plain = IsAsciiDigit(digits[0]) ? !(digits[0] == '0' && (digits[1] | 0x20) == 'x')
                                             : digits[0] == '.' && IsAsciiDigit(digits[1]);
  if (plain) {
    double value = 0;
    const std::from_chars_result r = std::from_chars(text, text + length, value);
    if (r.ec == std::errc() && r.ptr != text) {
      *read = true;
      return value;
    }
  }
  char* parsed_end = nullptr;
  const double value = strtod_l(text, &parsed_end, KvCLocale());
  *read = parsed_end != text;
  return value;
}

bool ConvertText(const char* text, std::size_t length, double* out) {
  const char* p = text;
  const char* const stop = text + length;
  while (p != stop && IsSpace(*p)) ++p;
  // A number is ASCII: the run of printable ASCII characters holds all of it.
  const char* end = p;
  while (end != stop && *end > ' ' && *end < 0x7F) ++end;
  // Nothing to read: the text is empty, all white space, or starts after its white space with a
  // control or non-ASCII character.
  if (end == p) return false;
  const auto run = static_cast<std::size_t>(end - p);
  // The run is copied because a view of the tree carries a length, while ParseNarrowDouble needs a
  // closing zero. Runs up to 63 characters fit the stack buffer with their zero; from 64 on the
  // string is used.
  char small[64];
  std::string large;
  char* narrow = small;
  if (run >= sizeof(small)) {
    large.resize(run);
    narrow = &large[0];
  }
  std::memcpy(narrow, p, run);
  // For the string this writes to the position just past its size, which is allowed for a zero.
  narrow[run] = '\0';
  bool read = false;
  const double value = ParseNarrowDouble(narrow, run, &read);
  // Trailing characters do not count as a failure: "12.5mm" gives 12.5 and "1,5" gives 1.
  if (!read) return false;
  *out = value;
  return true;
}

// The narrow string types take the text when it is all ASCII, as
// KvUWideStringBuffer::TryExtractAsciiString does.
bool ConvertText(const char* text, std::size_t length, KvUStringBuffer* out) {
  // The whole text is checked before anything is stored, so a refused text leaves *out as it was.
  // A single byte of 0x80 or above, as in the UTF-8 of "Größe", refuses it. An empty text is
  // accepted.
  for (std::size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  out->SetString(text, length);
  return true;
}

bool ConvertText(const char* text, std::size_t length, KvUString* out) {
  // Goes through a buffer of its own so that *out is assigned after the text has been accepted.
  KvUStringBuffer ascii;
  if (!ConvertText(text, length, &ascii)) return false;
  *out = ascii;
  return true;
}

// The general form needs one type for value and default. A narrow string type with a const char*
// default does not match it, which leaves the call to the overloads below.
template <class T>
void StoreDefault(T* value, T def) {
  *value = def;
}
void StoreDefault(KvUStringBuffer* value, const char* def) {
  value->SetString(def);
}
void StoreDefault(KvUString* value, const char* def) {
  *value = def;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, opening and closing

KvUXMLDOMReadStream::KvUXMLDOMReadStream(KvOpState* state) : m_pimpl(new Impl) {
  // While this constructor runs the object is a plain read stream, whatever it is built as.
  m_pimpl->m_own_table = kvuxml::VirtualTableOf(this);
  if (KvUOption::GetBoolean("general.xml.validate"))
    m_pimpl->m_validator.reset(new KvUXMLSchemaValidatorQD());
  m_state = state;
  if (state) state->GetNameDict()->AttachToXMLDOMStream(this);
}

KvUXMLDOMReadStream::~KvUXMLDOMReadStream() {
  // Gives back the locale hold when a stream is destroyed while still open.
  Close();
}

bool KvUXMLDOMReadStream::Open(const KvUWideString& filename, bool skip_validation) {
  // A null string is passed on as it is; the overload for const wchar_t* turns it into the empty
  // name.
  return Open(filename.GetString(), skip_validation);
}

bool KvUXMLDOMReadStream::Open(const KvUWideStringBuffer& filename, bool skip_validation) {
  return Open(filename.GetString(), skip_validation);
}

namespace {

// The load of a validated read in one pass: the document is built and validated from the same
// parse. Null when the document is not loaded, valid, or the parser objects fail: the separate
// passes then give the exact verdict and the load its exact failure.
KVXML::IXMLDOMDocumentPtr LoadValidatedInOnePass(ISequentialStream* validating) {
  KVXML::IXMLDOMDocumentPtr document;
  if (FAILED(document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)))) return nullptr;
  // The parser's own validation is switched off because the stream it reads from does the judging.
  if (FAILED(document->put_validateOnParse(0))) return nullptr;
  // The true asks the variant to take a reference of its own, so the caller's pointer keeps its
  // own reference.
  _variant_t source_v(static_cast<IUnknown*>(validating), true);
  VARIANT_BOOL success = VARIANT_FALSE;
  // The call can succeed while the document is still refused, so the result and the success flag
  // are both tested.
  if (FAILED(document->load(source_v, &success)) || success == VARIANT_FALSE) return nullptr;
  return document;
}

// Validates `source` with `validator` before it is loaded: the validator's result, with the
// document in `loaded` when the validation and the load were one parse.
int ValidateBeforeLoad(KvUXMLSchemaValidator* validator, ISequentialStream* source,
                       KVXML::IXMLDOMDocumentPtr& loaded) {
  ISequentialStream* raw_validating = nullptr;
  int result = validator->PrepareValidatedLoad(source, &raw_validating);
  _com_ptr_t<ISequentialStream> validating(raw_validating, false);
  if (result != KvUXMLSchemaValidator::ResultValid) return result;
  if (validating) loaded = LoadValidatedInOnePass(validating);
  if (!loaded) result = validator->ValidateSource(source);
  return result;
}

// The stream's error code for a validation result; NoError for a valid file or warnings only.
KvUXMLDOMStream::ErrorCode ValidationErrorCode(int result) {
  switch (result) {
    case KvUXMLSchemaValidator::ResultUnknownFormat:
      return KvUXMLDOMStream::UnknownFormat;
    case KvUXMLSchemaValidator::ResultSchemaNotFound:
      return KvUXMLDOMStream::SchemaNotFound;
    case KvUXMLSchemaValidator::ResultNotValid:
      return KvUXMLDOMStream::NotValid;
    case KvUXMLSchemaValidator::ResultFailed:
      return KvUXMLDOMStream::ParsingFailed;
    default:
      return KvUXMLDOMStream::NoError;
  }
}

}  // namespace

void KvUXMLDOMReadStream::SetSchemaDirectory(const wchar_t* directory) {
  if (m_pimpl->m_validator) m_pimpl->m_validator->SetSchemaDirectory(directory);
}

bool KvUXMLDOMReadStream::Open(const wchar_t* filename, bool skip_validation) {
  if (!filename) filename = L"";
  // The file is read once: the validation and the load judge the same bytes. A load alone
  // parses them once, as they are read.
  const bool validate = m_pimpl->m_validator && !skip_validation;
  KVXML::RegisterClasses();
  ISequentialStream* raw_source = nullptr;
  if (FAILED(validate ? KVXML::CreateFileSource(filename, &raw_source)
                      : KVXML::CreateFileStreamSource(filename, &raw_source, false)))
    KvComIssueError(E_OUTOFMEMORY);
  _com_ptr_t<ISequentialStream> source(raw_source, false);

  KVXML::IXMLDOMDocumentPtr loaded;  // the document of a validated read in one pass
  const int result = validate ? ValidateBeforeLoad(m_pimpl->m_validator.get(), source, loaded)
                              : static_cast<int>(KvUXMLSchemaValidator::ResultValid);
  const ErrorCode code = ValidationErrorCode(result);
  if (code != NoError) {
    KvUWideStringBuffer message;
    FormatErrorMessage(code, &message);
    SetErrorCode(code, message);
    return false;
  }

  // The calling thread works in the "C" locale until Close; a stream opened again without
  // Close keeps the hold it has.
  auto switch_locale = [this] {
    if (!m_locale_hold) m_locale_hold = kvuxml::HoldCLocale();
  };
  if (loaded) {
    m_pimpl->m_dom_document = loaded;
    m_pimpl->m_current_element = nullptr;
    m_pimpl->m_last_found_element = nullptr;
    m_skip_depth = 0;
    switch_locale();
    m_filename.SetString(filename);
  } else {
    KV_GUARDED_TEXT(ComError,
                    "m_pimpl->m_dom_document.CreateInstance(__uuidof(KVXML::DOMDocument60))",
                    m_pimpl->m_dom_document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)));
    // A new document: nothing of the walk through an earlier one stays.
    m_pimpl->m_current_element = nullptr;
    m_pimpl->m_last_found_element = nullptr;
    m_skip_depth = 0;
    KV_CALL(m_pimpl->m_dom_document->put_validateOnParse(0));

    switch_locale();

    m_filename.SetString(filename);
    _variant_t filename_v(static_cast<IUnknown*>(source.GetInterfacePtr()), true);
    VARIANT_BOOL success = VARIANT_FALSE;
    KV_CALL(m_pimpl->m_dom_document->load(filename_v, &success));
    if (success == VARIANT_FALSE) {
      Close();
      KvUWideStringBuffer message(
          KvUResource::FindString("diruri_xml_not_valid", L"The XML file is invalid."));
      SetErrorCode(ParsingFailed, message);
      return false;
    }
  }

  KvUQDFileVersion::FileVersion version = KvUQDFileVersion::NoVersion;
  FileVersion(&version);
  m_version = version;
  if (version == KvUQDFileVersion::NoVersion) {
    Close();
    KvUWideStringBuffer message;
    FormatErrorMessage(UnknownFileVersion, &message);
    SetErrorCode(UnknownFileVersion, message);
    return false;
  }
  return true;
}

// Returns the stream to the state before Open, apart from the error code and the version, which
// keep their values. Clearing m_locale_hold matters for reopening: Open takes a new hold when it
// finds none.
void KvUXMLDOMReadStream::Close() {
  m_pimpl->m_dom_document = nullptr;
  m_pimpl->m_current_element = nullptr;
  m_pimpl->m_last_found_element = nullptr;
  m_filename.SetString(L"");
  kvuxml::ReleaseCLocale(m_locale_hold);
  m_locale_hold = nullptr;
  m_skip_depth = 0;
}

// Reads the version from the schema location on the root element. A root without the attribute
// answers false without recording an error; a failed get_documentElement records one. True means
// that the attribute was read, and the verdict is in *version.
bool KvUXMLDOMReadStream::FileVersion(KvUQDFileVersion::FileVersion* version) {
  *version = KvUQDFileVersion::NoVersion;
  KVXML::IXMLDOMElementPtr element;
  KV_CALL(m_pimpl->m_dom_document->get_documentElement(&element));
  if (!element) return false;
  KvBstr name_bs(L"xsi:noNamespaceSchemaLocation");
  _variant_t value_v;
  if (element->getAttribute(name_bs, &value_v) != S_OK) return false;
  KvUWideStringBuffer location;
  StoreVariantText(value_v, &location);
  *version = GetSchemaVersion(location.GetString());
  return true;
}

KvUQDFileVersion::FileVersion KvUXMLDOMReadStream::GetSchemaVersion(const wchar_t* location) const {
  return KvUXMLStream::GetSchemaVersion(location);
}

bool KvUXMLDOMReadStream::GetVersionSchema(KvUQDFileVersion::FileVersion version,
                                           KvUWideStringBuffer* schema) const {
  return KvUXMLStream::GetVersionSchema(version, schema);
}

// ---------------------------------------------------------------------------------------------
// Messages of opening

void KvUXMLDOMReadStream::FormatErrorMessage(ErrorCode code, KvUWideStringBuffer* message) const {
  // Composes the text and records nothing; the caller hands it to SetErrorCode. A code without a
  // case leaves *message as it was passed in and writes a log line instead.
  switch (code) {
    case UnknownFormat:
      FormatUnknownFormatErrorMessage(message);
      return;
    case SchemaNotFound:
      FormatSchemaNotFoundMessage(message);
      return;
    case NotValid:
      FormatValidationErrorMessage(message);
      return;
    case ParsingFailed:
      message->SetString(
          KvUResource::FindString("diruri_xml_not_valid", L"The XML file is invalid."));
      return;
    default:
      KvUSysError::LogUTF8String(
          "Unknown XML stream file open error in KvUXMLDOMReadStream::FormatErrorMessage");
      return;
  }
}

void KvUXMLDOMReadStream::FormatUnknownFormatErrorMessage(KvUWideStringBuffer* message) const {
  message->SetString(KvUResource::FindString("diruri_xml_unknown_format", L""));
}

void KvUXMLDOMReadStream::FormatValidationErrorMessage(KvUWideStringBuffer* message) const {
  message->SetString(KvUResource::FindString("diruri_xml_not_valid", L"The XML file is invalid."));
  const KvUXMLSchemaValidatorQD* validator = m_pimpl->m_validator.get();
  if (!validator) return;
  KvUWideStringBuffer details;
  // The format may come from the resources, so a translated text has to keep the four arguments in
  // order and type: two decimal numbers, a hexadecimal code and a wide string.
  details.Format(
      KvUResource::FindString("diruri_xml_err_details", L"Line %d, column %d\nCode %08x\n%s"),
      validator->GetErrorLine(), validator->GetErrorColumn(),
      static_cast<unsigned int>(validator->GetErrorCode()), validator->GetErrorMessage());
  message->Append(L"\n\n");
  message->Append(details);
}

void KvUXMLDOMReadStream::FormatSchemaNotFoundMessage(KvUWideStringBuffer* message) const {
  message->SetString(
      KvUResource::FindString("diruri_xml_schema_not_found", L"Cannot find schema file"));
  const KvUXMLSchemaValidatorQD* validator = m_pimpl->m_validator.get();
  if (!validator) return;
  if (const char* reason = kvuxml::NotStartedReason(validator->GetErrorCode())) {
    message->Append(L": ");
    message->Append(KvUUtf8::ToWide(reason).c_str());
    return;
  }
  const KvUQDFileVersion::FileVersion version =
      KvUXMLStream::GetSchemaVersion(validator->GetSchemaURI());
  KvUWideStringBuffer schema;
  if (!GetVersionSchema(version, &schema)) return;
  KvUWideStringBuffer location;
  KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  if (location.IsEmpty()) return;
  message->Append(L' ');
  message->Append(location);
}

// ---------------------------------------------------------------------------------------------
// Navigation

bool KvUXMLDOMReadStream::BeginDocument(const wchar_t* root, bool) {
  // Makes the root the current element, which the other navigation calls and readers work on, so
  // it has to come before them. The root must have the expected base name and both schema
  // attributes; otherwise an error is recorded and no current element is left.
  if (m_error_code != NoError) return false;
  KV_CALL(m_pimpl->m_dom_document->get_documentElement(&m_pimpl->m_current_element));
  m_pimpl->m_last_found_element = nullptr;
  KvUWideStringBuffer message;
  if (!m_pimpl->m_current_element) {
    message.Format(L"No document element found in file: \"%s\".", Text(m_filename));
    SetErrorCode(NoDocumentElement, message);
    return false;
  }
  KVXML::DOMTextView bs_name;
  KV_CALL(m_pimpl->m_current_element->get_baseName(&bs_name));
  if (!SameName(bs_name, m_pimpl->Utf8Name(root))) {
    message.Format(L"Root element, looking for \"%s\", found \"%s\" found in file: \"%s\".",
                   root ? root : L"", Wide(bs_name).c_str(), Text(m_filename));
    SetErrorCode(WrongRootElement, message);
    m_pimpl->m_current_element = nullptr;
    return false;
  }
  // The two values are read to prove that the attributes exist and are not used further.
  // AttributeReq reads from the current element, so the root has to be set before, and it records
  // the error itself.
  KvUWideString namespace_declaration;
  KvUWideStringBuffer schema_location;
  if (!AttributeReq(L"xmlns:xsi", &namespace_declaration) ||
      !AttributeReq(L"xsi:noNamespaceSchemaLocation", &schema_location)) {
    m_pimpl->m_current_element = nullptr;
    return false;
  }
  return true;
}

bool KvUXMLDOMReadStream::EndDocument(const wchar_t* root) {
  if (m_error_code != NoError) return false;
  // `root` is passed on but not compared with the element being closed. Closing the root already
  // leaves no current element, as its parent is the document.
  EndElement(root);
  m_pimpl->m_current_element = nullptr;
  m_pimpl->m_last_found_element = nullptr;
  return true;
}

// Searches the children of the current element from the first one at each call, so a caller may
// ask for them in another order than the file has them. For the same reason repeated calls find
// the same first match; siblings of one name are walked with BeginUnknownElement.
bool KvUXMLDOMReadStream::BeginElement(const wchar_t* name, bool optional) {
  if (m_error_code != NoError) return false;
  // Inside an absent optional element the calls are just counted. Begin of the absent element sets
  // 1, a nested Begin makes it 2, and two EndElement calls bring it back to 0. A caller therefore
  // has to call EndElement also after an optional BeginElement that answered false.
  if (m_skip_depth != 0) {
    ++m_skip_depth;
    return false;
  }
  // Cleared before the search, so after an absent optional element BeginUnknownElement starts
  // again at the first child.
  m_pimpl->m_last_found_element = nullptr;
  const KVXML::DOMTextView wanted = m_pimpl->Utf8Name(name);
  KVXML::DOMNodeRef next;
  KV_CALL(m_pimpl->m_current_element->get_firstChild(&next));
  while (next) {
    KVXML::DOMTextView bs_name;
    KV_CALL(next->get_baseName(&bs_name));
    // Only an element matches: a processing instruction's target may carry the same name.
    if (SameName(bs_name, wanted) && next.IsElement()) {
      m_pimpl->m_current_element = next;
      m_pimpl->m_last_found_element = nullptr;
      return true;
    }
    // The sibling is fetched into a second reference because `next` is the node being asked.
    KVXML::DOMNodeRef next2;
    KV_CALL(next->get_nextSibling(&next2));
    next = next2;
  }
  if (optional) {
    m_skip_depth = 1;
    return false;
  }
  KvUWideStringBuffer message;
  message.Format(L"Required element \"%s\", not found in file: \"%s\".", name ? name : L"",
                 Text(m_filename));
  SetErrorCode(RequiredElementNotFound, message);
  return false;
}

// Steps through the child elements whatever their names. The walk continues behind the element
// closed last, so Begin, read, EndElement in a loop over the children a, comment, b gives a, then
// b, then false. False at the end records no error and opens nothing, so unlike an optional
// BeginElement it must not be paired with EndElement.
bool KvUXMLDOMReadStream::BeginUnknownElement(KvUWideStringBuffer* name) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  KVXML::DOMNodeRef next;
  if (m_pimpl->m_last_found_element) {
    KV_CALL(m_pimpl->m_last_found_element->get_nextSibling(&next));
  } else {
    KV_CALL(m_pimpl->m_current_element->get_firstChild(&next));
  }
  // Comments, processing instructions and text beside the elements are passed over.
  KVXML::DOMNodeRef element;
  AsElement(next, element);
  while (next && !element) {
    KVXML::DOMNodeRef sibling;
    KV_CALL(next->get_nextSibling(&sibling));
    next = sibling;
    AsElement(next, element);
  }
  if (!element) return false;
  m_pimpl->m_current_element = element;
  // The new element's own children are to be walked from the first one. EndElement sets the
  // pointer again when the element is closed.
  m_pimpl->m_last_found_element = nullptr;
  if (!name) return true;
  KVXML::DOMTextView bs_name;
  KV_CALL(m_pimpl->m_current_element->get_baseName(&bs_name));
  StoreWide(bs_name.data, bs_name.length, &name->Str());
  return true;
}

// Closes the current element; the name is not looked at. While skipping it answers false, which is
// no error but tells that no real element was closed.
bool KvUXMLDOMReadStream::EndElement(const wchar_t*) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth != 0) {
    --m_skip_depth;
    return false;
  }
  // Has to be kept before the current element moves to the parent, since BeginUnknownElement
  // continues from here.
  m_pimpl->m_last_found_element = m_pimpl->m_current_element;
  KVXML::DOMNodeRef parent;
  KV_CALL(m_pimpl->m_current_element->get_parentNode(&parent));
  AsElement(parent, m_pimpl->m_current_element);
  return true;
}

// Built from the inside out by inserting in front: for b inside a the path is first "b." and then
// "a.b.", with the closing dot kept. The error code is not tested, so the path can still be asked
// for after a failed read. During a skip it names the last element really opened.
bool KvUXMLDOMReadStream::GetElementPath(KvUWideStringBuffer* path) {
  path->SetEmptyString();
  KVXML::DOMNodeRef el = m_pimpl->m_current_element;
  while (el) {
    KVXML::DOMTextView bs_name;
    KV_CALL(el->get_baseName(&bs_name));
    std::wstring& text = path->Str();
    text.insert(0, 1, L'.');
    text.insert(0, Wide(bs_name));
    KVXML::DOMNodeRef parent;
    KV_CALL(el->get_parentNode(&parent));
    AsElement(parent, el);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text readers

// The attribute reader's body: false when the parser call failed (code 1 set), else true with
// `text->found` telling whether the attribute is there.
bool KvUXMLDOMReadStream::ReadAttributeText(const wchar_t* name, TextRead* text) {
  const KVXML::DOMTextView name_bs = m_pimpl->Utf8Name(name);
  KVXML::DOMTextView value_v;
  const HRESULT hr = m_pimpl->m_current_element->getAttribute(name_bs, &value_v);
  if (FAILED(hr)) {
    KvUStringBuffer message;
    message.Format("COM error: %d, processing command: \"%s\"", static_cast<int>(hr),
                   "m_pimpl->m_current_element->getAttribute(name_bs, &value_v)");
    SetErrorCode(ComError, message);
    return false;
  }
  // A success code other than S_OK means the attribute is not there. It is no error, and
  // text->found is left as the caller passed it.
  if (hr != S_OK) return true;
  text->Take(value_v);
  return true;
}

// The character-data reader's body: false when a parser call failed (code 2 set), else true
// with the first text or CDATA child's text, or the empty text when there is none.
bool KvUXMLDOMReadStream::ReadCharacterDataText(TextRead* text) {
  // Reading ends at the first match, so an element with the content "one", a comment and "two"
  // reads as "one".
  KVXML::DOMNodeRef child_node;
  KV_CALL(m_pimpl->m_current_element->get_firstChild(&child_node));
  while (child_node) {
    KVXML::DOMNodeType type = KVXML::NODE_INVALID;
    KV_CALL(child_node->get_nodeType(&type));
    if (type == KVXML::NODE_TEXT || type == KVXML::NODE_CDATA_SECTION) {
      KVXML::DOMTextView value_v;
      KV_CALL(child_node->get_nodeValue(&value_v));
      text->Take(value_v);
      return true;
    }
    KVXML::DOMNodeRef temp;
    KV_CALL(child_node->get_nextSibling(&temp));
    child_node = temp;
  }
  // An element without text counts as read, with the empty text. The wide readers thus succeed
  // with "", while the number readers fail later, in the conversion.
  text->found = true;
  return true;
}

namespace {

using AttributeBufferReader = bool (KvUXMLDOMReadStream::*)(const wchar_t*, KvUWideStringBuffer*,
                                                            const wchar_t*);
using CharacterDataBufferReader = bool (KvUXMLDOMReadStream::*)(KvUWideStringBuffer*,
                                                                const wchar_t*);

}  // namespace

// The text every other reader reads: through the wide string buffer readers, by the virtual
// table, when a derived stream overrides them; read in place otherwise, which is the same and
// spares a copy. True when a text was read.
bool KvUXMLDOMReadStream::AttributeText(const wchar_t* name, TextRead* text) {
  if (!kvuxml::KeepsOwnMember<KvUXMLDOMReadStream>(
          this, m_pimpl->m_own_table,
          static_cast<AttributeBufferReader>(&KvUXMLDOMReadStream::AttributeOpt))) {
    KvUWideStringBuffer& buffer = m_pimpl->m_text;
    if (!AttributeOpt(name, &buffer, L"")) return false;
    PointAtUtf8(buffer, &m_pimpl->m_utf8, text);
    return true;
  }
  return ReadAttributeText(name, text) && text->found;
}

bool KvUXMLDOMReadStream::CharacterDataText(TextRead* text) {
  if (!kvuxml::KeepsOwnMember<KvUXMLDOMReadStream>(
          this, m_pimpl->m_own_table,
          static_cast<CharacterDataBufferReader>(&KvUXMLDOMReadStream::CharacterDataOpt))) {
    KvUWideStringBuffer& buffer = m_pimpl->m_text;
    if (!CharacterDataOpt(&buffer, L"")) return false;
    PointAtUtf8(buffer, &m_pimpl->m_utf8, text);
    return true;
  }
  return ReadCharacterDataText(text);
}

// The value is left alone when an error is already recorded or the parser call fails. It gets the
// default while skipping or when the attribute is absent. False therefore does not by itself mean
// an error; the error code tells.
bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value,
                                       const wchar_t* def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth != 0) {
    value->SetString(def);
    return false;
  }
  TextRead text;
  // Must read directly and not through AttributeText, which for a derived stream calls this very
  // method and would recurse without end.
  if (!ReadAttributeText(name, &text)) return false;
  if (!text.found) {
    value->SetString(def);
    return false;
  }
  StoreWide(text.text, text.length, &value->Str());
  return true;
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, KvUWideString* value,
                                       const wchar_t* def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth == 0) {
    TextRead text;
    // AttributeText answers false for an absent attribute and for a failed parser call alike, so
    // here the default is stored in both cases.
    if (AttributeText(name, &text)) {
      StoreWideString(text, value);
      return true;
    }
  }
  *value = def;
  return false;
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) {
  // Inside an absent optional element a required attribute is not missed: the call answers false,
  // records nothing and leaves the value alone.
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  if (AttributeText(name, &text)) {
    StoreWide(text.text, text.length, &value->Str());
    return true;
  }
  KvUWideStringBuffer message;
  message.Format(L"Required (wide string buffer) attribute \"%s\", not found in file: \"%s\".",
                 name, Text(m_filename));
  SetErrorCode(RequiredAttributeNotFound, message);
  return false;
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, KvUWideString* value) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  if (AttributeText(name, &text)) {
    StoreWideString(text, value);
    return true;
  }
  KvUWideStringBuffer message;
  message.Format(L"Required (wide string) attribute \"%s\", not found in file: \"%s\".", name,
                 Text(m_filename));
  SetErrorCode(RequiredAttributeNotFound, message);
  return false;
}

// The default is used while skipping. An element that is there but has no text gives "" and true,
// not the default. Like its attribute counterpart it reads directly, because CharacterDataText
// calls it for derived streams.
bool KvUXMLDOMReadStream::CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth != 0) {
    value->SetString(def);
    return false;
  }
  TextRead text;
  if (!ReadCharacterDataText(&text)) return false;
  StoreWide(text.text, text.length, &value->Str());
  return true;
}

bool KvUXMLDOMReadStream::CharacterDataOpt(KvUWideString* value, const wchar_t* def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth == 0) {
    TextRead text;
    if (CharacterDataText(&text)) {
      StoreWideString(text, value);
      return true;
    }
  }
  *value = def;
  return false;
}

bool KvUXMLDOMReadStream::CharacterDataReq(KvUWideStringBuffer* value) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  // Missing text does not lead to the message below, since it reads as "". What leads there is a
  // failed parser call or a derived reader that answers false.
  if (CharacterDataText(&text)) {
    StoreWide(text.text, text.length, &value->Str());
    return true;
  }
  KvUWideStringBuffer message;
  message.Format(L"Required (wide string buffer) character data not found in file: \"%s\".",
                 Text(m_filename));
  SetErrorCode(RequiredCharacterDataNotFound, message);
  return false;
}

bool KvUXMLDOMReadStream::CharacterDataReq(KvUWideString* value) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  if (CharacterDataText(&text)) {
    StoreWideString(text, value);
    return true;
  }
  KvUWideStringBuffer message;
  message.Format(L"Required (wide string) character data not found in file: \"%s\".",
                 Text(m_filename));
  SetErrorCode(RequiredCharacterDataNotFound, message);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Typed readers

template <class T, class D>
bool KvUXMLDOMReadStream::ReadAttributeOpt(const wchar_t* name, T* value, D def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth == 0) {
    TextRead text;
    // Text that does not convert is treated like an absent attribute: "abc" read as int32 with the
    // default 5 stores 5 and answers false, with no error recorded.
    if (AttributeText(name, &text) && ConvertText(text.text, text.length, value)) return true;
  }
  StoreDefault(value, def);
  return false;
}

template <class T>
bool KvUXMLDOMReadStream::ReadAttributeReq(const wchar_t* name, T* value,
                                           const wchar_t* type_name) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  if (!AttributeText(name, &text)) {
    KvUWideStringBuffer message;
    message.Format(L"Required (%s) attribute \"%s\", not found in file: \"%s\".", type_name, name,
                   Text(m_filename));
    SetErrorCode(RequiredAttributeNotFound, message);
    return false;
  }
  // Kept apart from the missing attribute by a code of its own. The message can still quote the
  // text because nothing has been read since.
  if (!ConvertText(text.text, text.length, value)) {
    KvUWideStringBuffer message;
    message.Format(
        L"Required (%s) attribute \"%s\", text: \"%s\" cannot be converted to %s in file: "
        L"\"%s\".",
        type_name, name, WideText(text).c_str(), type_name, Text(m_filename));
    SetErrorCode(AttributeConversionFailed, message);
    return false;
  }
  return true;
}

template <class T>
bool KvUXMLDOMReadStream::ReadCharacterDataOpt(T* value, T def) {
  if (m_error_code != NoError) return false;
  if (m_skip_depth == 0) {
    TextRead text;
    // An element without text reads as "", which is no number, so the default is stored and false
    // answered.
    if (CharacterDataText(&text) && ConvertText(text.text, text.length, value)) return true;
  }
  *value = def;
  return false;
}

template <class T>
bool KvUXMLDOMReadStream::ReadCharacterDataReq(T* value, const wchar_t* type_name) {
  if (m_error_code != NoError || m_skip_depth != 0) return false;
  TextRead text;
  if (!CharacterDataText(&text)) {
    KvUWideStringBuffer message;
    message.Format(L"Required (%s) character data not found in file: \"%s\".", type_name,
                   Text(m_filename));
    SetErrorCode(RequiredCharacterDataNotFound, message);
    return false;
  }
  // An empty element ends here and not in the branch above: its text "" is read but does not
  // convert, so CharacterDataConversionFailed is recorded.
  if (!ConvertText(text.text, text.length, value)) {
    KvUWideStringBuffer message;
    message.Format(
        L"Required (%s) character data, text: \"%s\" cannot be converted to %s in file: \"%s\".",
        type_name, WideText(text).c_str(), type_name, Text(m_filename));
    SetErrorCode(CharacterDataConversionFailed, message);
    return false;
  }
  return true;
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, KvUStringBuffer* value) {
  return ReadAttributeReq(name, value, L"KvUString");
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, KvUString* value) {
  KvUStringBuffer text;
  // Goes through the buffer overload, which records the errors, so *value is assigned after
  // success.
  if (!AttributeReq(name, &text)) return false;
  *value = text;
  return true;
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, std::uint64_t* value) {
  return ReadAttributeReq(name, value, L"nat64");
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, std::int32_t* value) {
  return ReadAttributeReq(name, value, L"int32");
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, double* value) {
  // The name "float" is for the messages; the value is read and stored as a double.
  return ReadAttributeReq(name, value, L"float");
}

bool KvUXMLDOMReadStream::AttributeReq(const wchar_t* name, bool* value) {
  return ReadAttributeReq(name, value, L"bool");
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, KvUStringBuffer* value,
                                       const char* def) {
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, KvUString* value, const char* def) {
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, std::uint64_t* value,
                                       std::uint64_t def) {
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, std::int32_t* value, std::int32_t def) {
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, double* value, double def) {
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::AttributeOpt(const wchar_t* name, bool* value, bool def) {
  // Expects a number: the text "true" yields `def`, not true.
  return ReadAttributeOpt(name, value, def);
}

bool KvUXMLDOMReadStream::CharacterDataReq(std::int32_t* value) {
  return ReadCharacterDataReq(value, L"int32");
}

bool KvUXMLDOMReadStream::CharacterDataReq(double* value) {
  return ReadCharacterDataReq(value, L"float");
}

bool KvUXMLDOMReadStream::CharacterDataOpt(std::int32_t* value, std::int32_t def) {
  // A number out of range is clamped and answers true; the default is for missing or unreadable
  // text.
  return ReadCharacterDataOpt(value, def);
}

bool KvUXMLDOMReadStream::CharacterDataOpt(double* value, double def) {
  return ReadCharacterDataOpt(value, def);
}
