// File: tools/KvToolFormat.cpp
// kvuxml format: a document re-indented the way the write stream lays its files out, every
// value kept exactly; what re-indenting would change is refused.
//
// A SAX pass collects each element's qualified name and attributes in document order (the
// document tree answers attributes only by name); the parser's tree walk then gives the
// children of each element: elements, text, CDATA, comments and processing instructions.

#include <kvcom/KvComSupport.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvxml/KVXML.h>
#include <kvxml/KVXMLContentHandler.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KvTool.h"

namespace kvtool {
namespace {

const char kFormatUsage[] =
    "Usage: kvuxml format [-o OUT | -i] FILE\n"
    "\n"
    "Writes FILE re-indented the way the library's write stream lays out its files: the XML\n"
    "declaration (UTF-8), an empty line, then each element on a line of its own, indented by\n"
    "two blanks per level; an element without content ends with \"/>\", an element with only\n"
    "text keeps it on its line (<face>7</face>); comments and processing instructions stand on\n"
    "lines of their own. Every value is kept exactly: attribute values and text read back the\n"
    "same (tabs, line feeds and carriage returns in them are written as character references,\n"
    "CDATA as escaped text); only the blanks between elements change.\n"
    "\n"
    "Refused, with the element's path, is what re-indenting cannot keep: text beside child\n"
    "elements, comments or processing instructions (mixed content), child elements under\n"
    "xml:space=\"preserve\", and a document type declaration (DOCTYPE).\n"
    "\n"
    "FILE may be '-' for standard input (not with -i).\n"
    "\n"
    "Options:\n"
    "  -o OUT, --output OUT  write to OUT (replaced safely: the previous OUT stays whole until\n"
    "                        the new one is complete); default: standard output\n"
    "  -i, --in-place        replace FILE itself, safely\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 when written, 1 when FILE cannot be read, is not well-formed, cannot be\n"
    "re-indented exactly or the output cannot be written, 2 for a usage error.\n";

// One element as the SAX pass met it.
struct Element {
  // The qualified name is what gets written; the local name serves only to check that the tree
  // walk stands on the same element as this record.
  std::string qname;
  std::string local;
  std::vector<std::pair<std::string, std::string>> attributes;  // as written, in order
};

// Collects the elements with their attributes; namespace declarations come first, as the
// parser reports them before their element.
class Collector final : public KVXML::NoOpContentHandler {
 public:
  std::vector<Element> elements;

  // Turns a mapping back into the attribute it came from: prefix "m" becomes xmlns:m, and a null
  // or empty prefix becomes plain xmlns. The pairs wait in m_declarations for the next
  // startElement.
  HRESULT startPrefixMapping(const wchar_t* prefix, int prefix_length, const wchar_t* uri,
                             int uri_length) override {
    std::string name = "xmlns";
    // The parser hands over a pointer and a length, while Narrow reads up to a terminator, so each
    // text is first copied into a string of exactly that length.
    if (prefix && prefix_length > 0)
      name += ":" + Narrow(std::wstring(prefix, prefix_length).c_str());
    m_declarations.emplace_back(
        name, Narrow(std::wstring(uri ? uri : L"", uri ? uri_length : 0).c_str()));
    return S_OK;
  }
  HRESULT startElement(const wchar_t*, int, const wchar_t* local, int local_length,
                       const wchar_t* qname, int qname_length,
                       KVXML::ISAXAttributes* attributes) override {
    Element element;
    element.qname = Narrow(std::wstring(qname ? qname : L"", qname ? qname_length : 0).c_str());
    element.local = Narrow(std::wstring(local ? local : L"", local ? local_length : 0).c_str());
    // The waiting declarations become the start of this element's list. The clear is needed
    // because a vector that was moved from has no guaranteed content, and leftovers would be
    // written on the next element too.
    element.attributes = std::move(m_declarations);
    m_declarations.clear();
    int count = 0;
    if (attributes && SUCCEEDED(attributes->getLength(&count))) {
      for (int i = 0; i < count; ++i) {
        const wchar_t* name = nullptr;
        const wchar_t* value = nullptr;
        int name_length = 0;
        int value_length = 0;
        if (FAILED(attributes->getQName(i, &name, &name_length)) || !name ||
            FAILED(attributes->getValue(i, &value, &value_length)))
          continue;
        element.attributes.emplace_back(
            Narrow(std::wstring(name, name_length).c_str()),
            Narrow(std::wstring(value ? value : L"", value ? value_length : 0).c_str()));
      }
    }
    // Elements are stored at their start tag, parents before children. Formatter relies on this
    // order to match them with the tree by counting alone.
    elements.push_back(std::move(element));
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> m_declarations;
};

// The escaped form of a value: it reads back as the same text.
std::string Escaped(const std::string& text) {
  KvUStringBuffer out;
  KvUXMLStream::Sanitise(text.c_str(), &out);
  return out.Str();
}

// Copies the bytes out of the view, so the result does not depend on the document's storage.
std::string View(const KVXML::DOMTextView& view) {
  return std::string(view.data, view.length);
}

// Joins the two passes: structure and values come from the walk, names and attributes from the
// collected elements. Both must stem from the same bytes, and an object is good for one call of
// Document, since m_next is not reset.
class Formatter {
 public:
  Formatter(KVXML::IXMLDOMTreeWalk* walk, const std::vector<Element>& elements)
      : m_walk(walk), m_elements(elements) {}

  // The document as the write stream would lay it out; false with `m_refusal` set.
  bool Document(std::string* out) {
    *out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    // Handle 0 stands for the document node, so the loop goes over what stands at the top level.
    // The same variable is then handed on as the place to continue from.
    std::uint32_t node = 0;
    bool after_root = false;
    for (HRESULT hr = m_walk->firstChild(0, &node); hr == S_OK;
         hr = m_walk->nextSibling(node, &node)) {
      KVXML::DOMNodeType type = KVXML::NODE_INVALID;
      m_walk->nodeType(node, &type);
      if (type == KVXML::NODE_ELEMENT) {
        // Element starts with a line feed of its own. After the one that ends the declaration,
        // this gives the empty line before the root.
        if (!Element(node, 0, out)) return false;
        after_root = true;
        continue;
      }
      // Before the document element a line each, as the style-sheet instruction; after it, each
      // on a line of its own too.
      std::string text;
      if (!Other(node, type, &text)) continue;
      *out += after_root ? "\n" + text : text + "\n";
    }
    return true;
  }
  const std::string& Refusal() const { return m_refusal; }

 private:
  // A comment or processing instruction as markup; false for other nodes.
  bool Other(std::uint32_t node, KVXML::DOMNodeType type, std::string* text) {
    // The value is written without escaping, since references are not recognised inside comments
    // and instructions. An instruction without data gets no blank after its target: <?go?>, but
    // <?go now?> with data.
    KVXML::DOMTextView value;
    m_walk->nodeValue(node, &value);
    if (type == KVXML::NODE_COMMENT) {
      *text = "<!--" + View(value) + "-->";
      return true;
    }
    if (type == KVXML::NODE_PROCESSING_INSTRUCTION) {
      KVXML::DOMTextView target;
      m_walk->baseName(node, &target);
      *text = "<?" + View(target) + (value.length ? " " + View(value) : std::string()) + "?>";
      return true;
    }
    return false;
  }

  // Returns false so that callers can refuse and leave in one statement. The path comes from the
  // elements open at that moment, each followed by a dot: r and item give "r.item.".
  bool Refuse(const std::string& why) {
    std::string path;
    for (const std::string& name : m_path) path += name + ".";
    m_refusal = "cannot be re-indented exactly: the element " + path + " " + why;
    return false;
  }

  // Writes one element and everything below it. Each call takes exactly one record, before going
  // into its children, which keeps m_next in step with the start tags of the SAX pass; any other
  // order would give elements the attributes of others.
  bool Element(std::uint32_t node, std::size_t depth, std::string* out) {
    if (m_next >= m_elements.size()) return Refuse("was not seen by the first pass");
    const kvtool::Element& element = m_elements[m_next++];
    KVXML::DOMTextView local;
    m_walk->baseName(node, &local);
    m_path.push_back(element.qname);
    // The matching is by position only, so the local name is compared as a check. The element is
    // already on m_path here, so that the refusal names it.
    if (View(local) != element.local) return Refuse("changed between the two passes");
    const std::string indent(2 * depth, ' ');
    *out += "\n" + indent + "<" + element.qname;
    // The setting is inherited from the parent unless the element has its own xml:space:
    // "preserve" turns it on, and any other value, such as "default", turns it off for this
    // subtree.
    bool preserve = m_preserve.empty() ? false : m_preserve.back();
    for (const auto& attribute : element.attributes) {
      *out += " " + attribute.first + "=\"" + Escaped(attribute.second) + "\"";
      if (attribute.first == "xml:space") preserve = attribute.second == "preserve";
    }
    // The children: markup (elements, comments, instructions) or text.
    std::vector<std::pair<std::uint32_t, KVXML::DOMNodeType>> markup;
    // Text and CDATA pieces are joined before escaping, so "x" followed by a CDATA section with
    // "<" is written as one run. The children are all gathered before any is written, because only
    // then is it known whether text and markup are mixed.
    std::string text;
    bool has_text = false;
    std::uint32_t child = 0;
    for (HRESULT hr = m_walk->firstChild(node, &child); hr == S_OK;
         hr = m_walk->nextSibling(child, &child)) {
      KVXML::DOMNodeType type = KVXML::NODE_INVALID;
      m_walk->nodeType(child, &type);
      if (type == KVXML::NODE_TEXT || type == KVXML::NODE_CDATA_SECTION) {
        KVXML::DOMTextView value;
        m_walk->nodeValue(child, &value);
        text += View(value);
        // Kept apart from the text itself: a text child with an empty value still gives <e></e>,
        // while an element without text children gives <e/>.
        has_text = true;
      } else if (type == KVXML::NODE_ELEMENT || type == KVXML::NODE_COMMENT ||
                 type == KVXML::NODE_PROCESSING_INSTRUCTION) {
        markup.emplace_back(child, type);
      } else {
        // The type starts as NODE_INVALID, so a node whose type was not filled in is refused here
        // too and not dropped silently.
        return Refuse("holds a node that cannot be written again (type " +
                      std::to_string(static_cast<int>(type)) + ")");
      }
    }
    // The start tag is already in the output at this point. That does no harm, because a refusal
    // makes Document return false and Format then writes nothing.
    if (has_text && !markup.empty())
      return Refuse(
          "holds text beside child elements, comments or processing instructions (mixed "
          "content): re-indenting would change its text");
    if (preserve && !markup.empty())
      return Refuse(
          "keeps its blanks (xml:space=\"preserve\") and has children: re-indenting "
          "would change them");
    if (markup.empty()) {
      *out += has_text ? ">" + Escaped(text) + "</" + element.qname + ">" : std::string("/>");
      m_path.pop_back();
      return true;
    }
    *out += ">";
    // Pushed only around the children, so that back() is the parent's setting when a child asks
    // and the vector is empty for the root.
    m_preserve.push_back(preserve);
    for (const auto& [handle, type] : markup) {
      if (type == KVXML::NODE_ELEMENT) {
        // A refusal ends the whole run, and its message is already built, so m_path and m_preserve
        // are left as they stand.
        if (!Element(handle, depth + 1, out)) return false;
        continue;
      }
      std::string other;
      Other(handle, type, &other);
      *out += "\n" + std::string(2 * (depth + 1), ' ') + other;
    }
    m_preserve.pop_back();
    *out += "\n" + indent + "</" + element.qname + ">";
    m_path.pop_back();
    return true;
  }

  KVXML::IXMLDOMTreeWalk* m_walk;
  const std::vector<kvtool::Element>& m_elements;
  std::size_t m_next = 0;
  std::vector<std::string> m_path;
  std::vector<bool> m_preserve;  // xml:space="preserve" in force, per open element
  std::string m_refusal;
};

// A document type declaration before the document element: its declarations (entities,
// defaults) would not survive.
bool HasDoctype(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // Looks at the first 64 KiB only, and the string is cut to what was really read.
  std::string head(64 * 1024, '\0');
  head.resize(std::fread(&head[0], 1, head.size(), file));
  std::fclose(file);
  // Goes from one "<" to the next until the document element. In <?xml ...?><!-- <!DOCTYPE x>
  // --><r> the comment is jumped over as a whole, so the name inside it does not count, and "<r"
  // ends the search with false.
  for (std::size_t at = head.find('<'); at != std::string::npos; at = head.find('<', at + 1)) {
    if (head.compare(at, 9, "<!DOCTYPE") == 0) return true;
    if (head.compare(at, 4, "<!--") == 0) {
      at = head.find("-->", at);
      if (at == std::string::npos) return false;
      continue;
    }
    if (at + 1 < head.size() && head[at + 1] != '?' && head[at + 1] != '!') return false;
  }
  return false;
}

int Fail(const std::string& message) {
  PrintError("format", message);
  return kExitFailed;
}

// The input is read several times: to look for errors, for the DOCTYPE, for the attributes and for
// the tree. That is why everything after CheckInput works on the stable path, which gives the same
// bytes each time.
int Format(const std::string& argument, const std::string& output, bool in_place) {
  const std::string file = EscapeControls(argument, false);
  const InputCheck input = CheckInput(argument);
  if (!input.error.empty()) return Fail(file + ": error: " + input.error);
  if (in_place && !input.regular)
    return Fail(file + ": error: -i replaces a regular file; this is none");
  StableInput stable;
  std::string error;
  if (!stable.Open(input, &error)) return Fail(file + ": error: " + error);

  // The whole document is checked first, so that a malformed file is reported with its position
  // and nothing has been written yet.
  const XmlLook look = LookAtXml(stable.Path(), true);
  if (look.error) {
    std::string position;
    if (look.error_line > 0)
      position = ":" + std::to_string(look.error_line) + ":" +
                 std::to_string(look.error_column > 0 ? look.error_column : 1);
    std::string message = look.error_message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    return Fail(file + position + ": error: " + EscapeControls(message, false));
  }
  if (HasDoctype(stable.Path()))
    return Fail(file +
                ": error: cannot be re-indented exactly: a document type declaration (DOCTYPE) "
                "would not be kept");

  // Declared before the reader and therefore destroyed after it, since the reader is given a bare
  // pointer to it.
  Collector collector;
  KVXML::RegisterClasses();
  KVXML::ISAXXMLReaderPtr reader;
  if (FAILED(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60))))
    return Fail(file + ": error: the XML parser's SAX reader cannot be created");
  reader->putContentHandler(&collector);
  // The result is not looked at here. Should the pass stop early, it leaves fewer elements than
  // the tree has, and Formatter refuses at the first one without a record.
  reader->parseURL(Wide(stable.Path()).c_str());

  KVXML::IXMLDOMDocumentPtr document;
  if (FAILED(document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60))))
    return Fail(file + ": error: the XML parser's document cannot be created");
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (FAILED(document->load(_variant_t(Wide(stable.Path()).c_str()), &loaded)) || !loaded)
    return Fail(file + ": error: the document cannot be loaded");
  KVXML::IXMLDOMTreeWalk* walk = nullptr;
  if (FAILED(document->QueryInterface(KV_UUIDOF(KVXML::IXMLDOMTreeWalk),
                                      reinterpret_cast<void**>(&walk))) ||
      !walk)
    return Fail(file + ": error: the document cannot be walked");
  // The pointer stays usable only as long as the document lives, so the formatter must be finished
  // before the document goes out of scope.
  walk->Release();  // the document keeps the walk

  Formatter formatter(walk, collector.elements);
  std::string text;
  if (!formatter.Document(&text)) return Fail(file + ": error: " + formatter.Refusal());

  if (output.empty() && !in_place) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
  }
  // In place, the target is the path of the file itself and not the stable path, which only leads
  // to the opened input.
  const std::string target = in_place ? input.path : output;
  // The text is complete before the target is opened, so reading and replacing the same file do
  // not meet. The new content counts only once Commit has succeeded.
  KvUFileReplace replace;
  if (!replace.Open(target.c_str()))
    return Fail("cannot write '" + EscapeControls(target, false) +
                "': " + std::strerror(replace.GetError()));
  if (!replace.Write(text.data(), text.size()) || !replace.Commit())
    return Fail("cannot write '" + EscapeControls(target, false) +
                "': " + std::strerror(replace.GetError() ? replace.GetError() : EIO) +
                (replace.PreviousKept() ? " (the previous file is kept)" : ""));
  return kExitOk;
}

}  // namespace

int RunFormat(const std::vector<std::string>& args) {
  std::string output;
  bool in_place = false;
  std::vector<std::string> files;
  // Set by "--": everything after it is a file name, even when it begins with a dash.
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_files && IsHelpOption(arg)) {
      std::fputs(kFormatUsage, stdout);
      return kExitOk;
    }
    if (!only_files && arg == "--") {
      only_files = true;
    } else if (!only_files && (arg == "-i" || arg == "--in-place")) {
      in_place = true;
    } else if (!only_files &&
               (arg == "-o" || arg == "--output" || arg.rfind("--output=", 0) == 0)) {
      // rfind with position 0 tests for the prefix only. Its nine characters are cut off, so
      // --output=a.xml gives a.xml; in the other form the next argument is taken as the name,
      // whatever it looks like.
      if (arg.rfind("--output=", 0) == 0) {
        output = arg.substr(9);
      } else {
        if (i + 1 == args.size()) return UsageError("format", "option '" + arg + "' needs a value");
        output = args[++i];
      }
      // An empty name has to be refused here, because Format takes an empty output to mean
      // standard output.
      if (output.empty()) return UsageError("format", "-o: the output file name is empty");
    } else if (!only_files && arg.size() > 1 && arg[0] == '-') {
      return UsageError("format", "unknown option '" + EscapeControls(arg, false) + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) return UsageError("format", "expects exactly one FILE");
  if (in_place && !output.empty())
    return UsageError("format", "-i and -o exclude each other: -i replaces FILE itself");
  if (in_place && files.front() == "-")
    return UsageError("format", "-i needs a file: standard input cannot be replaced");

  KvUXMLCore::Initialise();
  int status = kExitFailed;
  // Format has returned or been unwound before Terminate runs, so its COM pointers are released
  // while the library is still initialised. Catching here keeps that order when a call throws.
  try {
    status = Format(files.front(), output, in_place);
  } catch (const _com_error& e) {
    char code[16];
    // Where long has 64 bits, a failing code is extended with its sign; the mask cuts it back to
    // eight digits, so E_POINTER prints as 0x80004003 and fits the buffer.
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    status = Fail(EscapeControls(files.front(), false) + ": COM error " + code + ": " +
                  Narrow(e.Description()));
  }
  KvUXMLCore::Terminate();
  return status;
}

}  // namespace kvtool
