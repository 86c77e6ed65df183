// File: tools/KvToolInspect.cpp
// kvuxml inspect: a file's version and element tree, walked with the read stream.
//
// The read stream reads attributes by name and has no call that lists them, so a SAX pass
// over the file first collects each element's attribute names, in document order; the walk
// then reads every value through the read stream.

#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvxml/KVXML.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "KvTool.h"

namespace kvtool {
namespace {

const char kInspectUsage[] =
    "Usage: kvuxml inspect [--validate] FILE\n"
    "\n"
    "Opens FILE with the library's read stream and prints its file version and its element\n"
    "tree: for each element, in document order, its path (as the stream names it, e.g.\n"
    "\"exchange.catalogue.part.\"), then its attributes as @NAME=\"VALUE\" and its character\n"
    "data as text: \"...\". The document element must carry xmlns:xsi and\n"
    "xsi:noNamespaceSchemaLocation, as every file the library writes does.\n"
    "\n"
    "The read stream finds attributes only by name, so their names come from a SAX pass over\n"
    "the file and their values from the read stream. Character data is the element's first\n"
    "text or CDATA node, as the read stream gives it.\n"
    "\n"
    "Options:\n"
    "  --validate   validate FILE against its schema (the shipped schemas) before reading\n"
    "  -h, --help   this text\n"
    "\n"
    "On failure the read stream's error code and message go to standard error. Exit status:\n"
    "0 success, 1 failure, 2 usage error.\n";

// One element as the SAX pass met it.
struct ElementRecord {
  std::wstring local_name;
  std::vector<std::wstring> attributes;  // qualified names, as written
};

// Collects the elements of a document in document order. Namespace declarations come as
// prefix mappings before their element and are listed with its attributes.
class ElementCollector : public KVXML::ISAXContentHandler {
 public:
  std::vector<ElementRecord> records;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == KV_UUIDOF(KVXML::ISAXContentHandler) || iid == KV_UUIDOF(IUnknown)) {
      *out = static_cast<KVXML::ISAXContentHandler*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 0; }
  ULONG Release() override { return 0; }

  HRESULT putDocumentLocator(KVXML::ISAXLocator*) override { return S_OK; }
  HRESULT startDocument() override { return S_OK; }
  HRESULT endDocument() override { return S_OK; }
  HRESULT startPrefixMapping(const wchar_t* prefix, int prefix_length, const wchar_t*,
                             int) override {
    std::wstring name = L"xmlns";
    if (prefix && prefix_length > 0) name += L":" + std::wstring(prefix, prefix_length);
    m_pending_declarations.push_back(name);
    return S_OK;
  }
  HRESULT endPrefixMapping(const wchar_t*, int) override { return S_OK; }
  HRESULT startElement(const wchar_t*, int, const wchar_t* local_name, int local_length,
                       const wchar_t*, int, KVXML::ISAXAttributes* attributes) override {
    ElementRecord record;
    record.local_name.assign(local_name ? local_name : L"", local_name ? local_length : 0);
    record.attributes = std::move(m_pending_declarations);
    m_pending_declarations.clear();
    int count = 0;
    if (attributes && SUCCEEDED(attributes->getLength(&count))) {
      // A set, not a scan of the names so far: an element may carry very many attributes.
      std::unordered_set<std::wstring> seen(record.attributes.begin(), record.attributes.end());
      for (int i = 0; i < count; ++i) {
        const wchar_t* qname = nullptr;
        int length = 0;
        if (FAILED(attributes->getQName(i, &qname, &length)) || !qname) continue;
        std::wstring name(qname, length);
        if (seen.insert(name).second) record.attributes.push_back(std::move(name));
      }
    }
    records.push_back(std::move(record));
    return S_OK;
  }
  HRESULT endElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int) override {
    return S_OK;
  }
  HRESULT characters(const wchar_t*, int) override { return S_OK; }
  HRESULT ignorableWhitespace(const wchar_t*, int) override { return S_OK; }
  HRESULT processingInstruction(const wchar_t*, int, const wchar_t*, int) override { return S_OK; }
  HRESULT skippedEntity(const wchar_t*, int) override { return S_OK; }

 private:
  std::vector<std::wstring> m_pending_declarations;
};

const char* ErrorCodeName(KvUXMLDOMStream::ErrorCode code) {
  switch (code) {
    case KvUXMLDOMStream::NoError:
      return "NoError";
    case KvUXMLDOMStream::ComError:
      return "ComError";
    case KvUXMLDOMStream::ComCallFailed:
      return "ComCallFailed";
    case KvUXMLDOMStream::RequiredAttributeNotFound:
      return "RequiredAttributeNotFound";
    case KvUXMLDOMStream::RequiredCharacterDataNotFound:
      return "RequiredCharacterDataNotFound";
    case KvUXMLDOMStream::AttributeConversionFailed:
      return "AttributeConversionFailed";
    case KvUXMLDOMStream::CharacterDataConversionFailed:
      return "CharacterDataConversionFailed";
    case KvUXMLDOMStream::UnknownFormat:
      return "UnknownFormat";
    case KvUXMLDOMStream::SchemaNotFound:
      return "SchemaNotFound";
    case KvUXMLDOMStream::NotValid:
      return "NotValid";
    case KvUXMLDOMStream::ParsingFailed:
      return "ParsingFailed";
    case KvUXMLDOMStream::UnknownFileVersion:
      return "UnknownFileVersion";
    case KvUXMLDOMStream::RequiredElementNotFound:
      return "RequiredElementNotFound";
    case KvUXMLDOMStream::NoDocumentElement:
      return "NoDocumentElement";
    case KvUXMLDOMStream::WrongRootElement:
      return "WrongRootElement";
  }
  return "unknown";
}

// A value between double quotes, with backslash escapes for what would break the line.
std::string Quoted(const std::wstring& value) {
  std::string text = "\"";
  for (const char c : Narrow(value.c_str())) {
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
          text += escape;
        } else {
          text += c;
        }
    }
  }
  return text + "\"";
}

class TreePrinter {
 public:
  TreePrinter(KvUXMLDOMReadStream& stream, const std::vector<ElementRecord>& records)
      : m_stream(stream), m_records(records) {}

  // Prints the element the stream is in and everything inside it.
  bool PrintElement(const std::wstring& name) {
    KvUWideStringBuffer path;
    if (!m_stream.GetElementPath(&path)) return false;
    std::printf("%s\n", Narrow(path.GetString()).c_str());
    // The walk and the SAX pass meet the elements in the same order; the name check guards
    // against a file that changed between the two.
    const ElementRecord* record = m_next < m_records.size() ? &m_records[m_next] : nullptr;
    ++m_next;
    KvUWideStringBuffer value;
    if (record && record->local_name == name) {
      for (const std::wstring& attribute : record->attributes) {
        if (m_stream.AttributeOpt(attribute.c_str(), &value, L""))
          std::printf("  @%s=%s\n", Narrow(attribute.c_str()).c_str(), Quoted(value.Str()).c_str());
        if (m_stream.GetErrorCode() != KvUXMLDOMStream::NoError) return false;
      }
    }
    if (!m_stream.CharacterDataOpt(&value, L"")) return false;
    if (!value.IsEmpty()) std::printf("  text: %s\n", Quoted(value.Str()).c_str());

    KvUWideStringBuffer child;
    while (m_stream.BeginUnknownElement(&child)) {
      if (!PrintElement(child.Str()) || !m_stream.EndElement(child)) return false;
    }
    return m_stream.GetErrorCode() == KvUXMLDOMStream::NoError;
  }

 private:
  KvUXMLDOMReadStream& m_stream;
  const std::vector<ElementRecord>& m_records;
  std::size_t m_next = 0;
};

std::vector<ElementRecord> CollectElements(const std::wstring& path) {
  ElementCollector collector;
  KVXML::RegisterClasses();
  KVXML::ISAXXMLReaderPtr reader;
  if (FAILED(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)))) return {};
  reader->putContentHandler(&collector);
  reader->parseURL(path.c_str());
  return std::move(collector.records);
}

int ReportStreamError(const KvUXMLDOMReadStream& stream, const std::string& file) {
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  // Multi-line messages (the validator's details) are indented under the first line.
  std::string text;
  bool line_start = false;
  for (const char c : Narrow(message.GetString())) {
    if (line_start && c != '\n') text += "  ";
    text += c;
    line_start = c == '\n';
  }
  if (text.empty()) text = "(the stream gave no message)";
  PrintError("inspect", file + ": error " + std::to_string(stream.GetErrorCode()) + " (" +
                            ErrorCodeName(stream.GetErrorCode()) + "): " + text);
  return kExitFailed;
}

int Inspect(const std::string& file, bool validate) {
  const std::wstring path = Wide(file);
  // The stream reads the option when it is constructed.
  KvUOption::SetBoolean("general.xml.validate", validate);
  KvUXMLDOMReadStream stream;
  if (!stream.Open(path.c_str(), !validate)) return ReportStreamError(stream, file);

  const std::vector<ElementRecord> records = CollectElements(path);
  if (records.empty()) {
    stream.Close();
    PrintError("inspect", file + ": the SAX pass found no elements");
    return kExitFailed;
  }
  std::printf("%s: file version %ld%s\n", file.c_str(), static_cast<long>(stream.GetVersion()),
              validate ? ", valid" : "");
  TreePrinter printer(stream, records);
  const std::wstring& root = records.front().local_name;
  const bool printed = stream.BeginDocument(root.c_str(), true) && printer.PrintElement(root) &&
                       stream.EndDocument(root.c_str());
  std::fflush(stdout);
  const int status = printed ? kExitOk : ReportStreamError(stream, file);
  stream.Close();
  return status;
}

}  // namespace

int RunInspect(const std::vector<std::string>& args) {
  bool validate = false;
  std::vector<std::string> files;
  bool only_files = false;
  for (const std::string& arg : args) {
    if (!only_files && IsHelpOption(arg)) {
      std::fputs(kInspectUsage, stdout);
      return kExitOk;
    }
    if (!only_files && arg == "--") {
      only_files = true;
    } else if (!only_files && arg == "--validate") {
      validate = true;
    } else if (!only_files && arg.size() > 1 && arg[0] == '-') {
      return UsageError("inspect", "unknown option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) return UsageError("inspect", "expects exactly one FILE");

  KvUXMLCore::Initialise();
  int status = kExitFailed;
  try {
    status = Inspect(files.front(), validate);
  } catch (const _com_error& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    PrintError("inspect", files.front() + ": COM error " + code + ": " + Narrow(e.Description()));
  }
  KvUXMLCore::Terminate();
  return status;
}

}  // namespace kvtool
