// File: bench/harness/KvHarnessPeers.cpp
// Every writer and reader of the side-by-side harness. The document writers produce the
// catalogue document as the write stream does (same elements, attributes and number texts);
// Boost and cereal write their own archives of the same structs. Every reader fills the same
// Catalogue, so a reader's result can be compared with the data bit for bit.
#include "KvHarnessPeers.h"

#include <expat.h>
#include <fcntl.h>
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "KvHandWriter.h"

// Boost.Serialization
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

// cereal
#include <cereal/archives/xml.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

// Xerces-C, and the classes CodeSynthesis XSD generates from the schema (kvuxml-xsd.hxx)
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "kvuxml-xsd.hxx"

namespace {

// The format version WriteStream passes to SaveCatalogue and SchemaLocationText looks the schema
// up with. Both must use the same one, or the peers' documents would name another schema than the
// one for the version the write stream is asked for.
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

// Turns the wide texts of the structs into the UTF-8 the peer libraries take. The result is a
// temporary at many call sites, so a c_str() of it is valid only to the end of the full expression
// it stands in.
std::string Utf8(const std::wstring& text) {
  std::string out;
  KvUUtf8::AppendUtf8(out, text.data(), text.size());
  return out;
}

// Takes an explicit length, so a caller can hand over a parser's own characters without first
// making a std::string of them.
std::wstring Wide(const char* text, std::size_t length) {
  std::wstring out;
  KvUUtf8::AppendWide(out, text, length);
  return out;
}

std::wstring Wide(const std::string& text) {
  return Wide(text.data(), text.size());
}

// Number texts: the whole text must be the number. from_chars also takes "INF", "-INF" and
// "NaN" in any case.
template <class T>
bool ParseNumber(const char* begin, const char* end, T* value) {
  // All three conditions matter: "12x" parses as 12 but stops before the end, a number too large
  // for T comes back with an error code, and an empty text is refused. from_chars skips no white
  // space and takes no leading plus sign, so " 12" and "+12" fail too.
  const auto result = std::from_chars(begin, end, *value);
  return result.ec == std::errc() && result.ptr == end && begin != end;
}

bool ParseBool(const char* begin, const char* end, bool* value) {
  // The length is compared before memcmp, so the four or five bytes are read only when they are
  // there. "1", "true", "0" and "false" are the accepted spellings; "True" or an empty text fails
  // and leaves *value as it was.
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if ((n == 1 && *begin == '1') || (n == 4 && std::memcmp(begin, "true", 4) == 0)) {
    *value = true;
    return true;
  }
  if ((n == 1 && *begin == '0') || (n == 5 && std::memcmp(begin, "false", 5) == 0)) {
    *value = false;
    return true;
  }
  return false;
}

// One attribute of a part, given by name, into the part. False for a bad value; unknown names
// are ignored.
bool SetPartAttribute(Part* part, const char* name, const char* value, std::size_t length) {
  const char* end = value + length;
  // The first letter picks the candidates and strcmp settles the name, so an attribute costs at
  // most two string compares. The name must end in a NUL, while the value is bounded by its
  // length. An empty name falls to the default case.
  switch (name[0]) {
    case 'i':
      // Reads as "some other name, or a number that parsed": an unknown name starting with 'i'
      // gives true without touching the part, and "id" gives the result of the parse. The mass and
      // active cases are built the same way.
      return std::strcmp(name, "id") != 0 || ParseNumber(value, end, &part->id);
    case 'n':
      if (std::strcmp(name, "name") == 0) part->name = Wide(value, length);
      return true;
    case 'c':
      if (std::strcmp(name, "count") == 0) return ParseNumber(value, end, &part->count);
      if (std::strcmp(name, "code") == 0) part->code.assign(value, length);
      return true;
    case 'm':
      return std::strcmp(name, "mass") != 0 || ParseNumber(value, end, &part->mass);
    case 'a':
      return std::strcmp(name, "active") != 0 || ParseBool(value, end, &part->active);
    default:
      return true;
  }
}

bool SetCatalogueAttribute(Catalogue* catalogue, const char* name, const char* value,
                           std::size_t length) {
  // A name cannot fail, so there is no early return; the revision test below simply does not
  // match. Attributes with other names fall through to true and are ignored.
  if (std::strcmp(name, "name") == 0) catalogue->name = Wide(value, length);
  if (std::strcmp(name, "revision") == 0)
    return ParseNumber(value, value + length, &catalogue->revision);
  return true;
}

bool SetFace(Part* part, const char* text, std::size_t length) {
  Face face;
  // The face is appended only after its text has parsed, so a bad or empty text leaves the part's
  // faces unchanged. That is how an empty face element ends up as a bad value in the readers that
  // call this.
  if (!ParseNumber(text, text + length, &face.id)) return false;
  part->faces.push_back(face);
  return true;
}

// Gives the peers that would otherwise format doubles their own way the same text as the
// hand-written writer, with 10 as the precision. The length FormatDouble returns bounds the
// string, so the buffer needs no terminating NUL.
std::string MassText(double mass) {
  char buffer[64];
  return std::string(buffer, KvHandWriter::FormatDouble(buffer, mass, 10));
}

// ---------------------------------------------------------------------------------------------
// kvuxml

bool WriteStream(const std::string& path, const Catalogue& catalogue, std::string* error) {
  // SaveCatalogue takes the catalogue the routine also reads into; writing leaves it as it was.
  if (SaveCatalogue(Wide(path).c_str(), kVersion, const_cast<Catalogue&>(catalogue))) return true;
  *error = "SaveCatalogue failed";
  return false;
}

// A stream of the application's own, as applications derive them: it maps schema locations to
// versions its own way and reads every value as the library does.
class VersionedReadStream : public KvUXMLDOMReadStream {
 protected:
  // Forwards to the base class, so the stream yields the same data as the plain one. What differs
  // is the dynamic type: ReadStreamDerived measures and checks the read path for a stream that is
  // not exactly a KvUXMLDOMReadStream.
  KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location) const override {
    return KvUXMLDOMReadStream::GetSchemaVersion(location);
  }
};

// The common body of the three kvuxml readers; the template parameter chooses the stream class.
// The catalogue is reset first, so parts from an earlier run cannot mix with those read now.
template <class Stream = KvUXMLDOMReadStream>
bool ReadStream(const std::string& path, Catalogue* catalogue, bool validate, std::string* error) {
  // The option is process-wide and keeps this value after the return. It is therefore set on every
  // call and before the stream is opened, so that a validating run does not decide how a later
  // plain run behaves. The same choice also goes to Open, negated.
  KvUOption::SetBoolean("general.xml.validate", validate);
  Stream stream;
  *catalogue = Catalogue();
  // SerializeCatalogue runs only after Open has succeeded, and either failure ends in the same
  // error report below.
  const bool read =
      stream.Open(Wide(path).c_str(), !validate) && SerializeCatalogue(&stream, catalogue);
  if (!read) {
    // The code and message are fetched before Close is called on the stream, and joined into one
    // text such as "code 5: ..." for the harness to print.
    KvUWideStringBuffer message;
    stream.GetErrorString(&message);
    *error = "code " + std::to_string(stream.GetErrorCode()) + ": " +
             KvUUtf8::ToUtf8(message.GetString());
  }
  stream.Close();
  return read;
}

// The reader table holds functions of path, catalogue and error. This and the two functions below
// fix the validate flag and the stream class to fit that signature.
bool ReadStreamPlain(const std::string& path, Catalogue* catalogue, std::string* error) {
  return ReadStream(path, catalogue, false, error);
}

bool ReadStreamValidating(const std::string& path, Catalogue* catalogue, std::string* error) {
  return ReadStream(path, catalogue, true, error);
}

bool ReadStreamDerived(const std::string& path, Catalogue* catalogue, std::string* error) {
  return ReadStream<VersionedReadStream>(path, catalogue, false, error);
}

// ---------------------------------------------------------------------------------------------
// The hand-written writer

bool WriteHand(const std::string& path, const Catalogue& catalogue, std::string* error) {
  KvHandWriter writer;
  if (writer.Write(path.c_str(), catalogue, kvharness::SchemaLocationText())) return true;
  *error = "write failed";
  return false;
}

// The same with the file flushed to the disk before it is closed, as the write stream does.
bool WriteHandSynced(const std::string& path, const Catalogue& catalogue, std::string* error) {
  KvHandWriter writer;
  if (writer.Write(path.c_str(), catalogue, kvharness::SchemaLocationText(), true)) return true;
  *error = "write failed";
  return false;
}

// The write stream's way to save: a temporary file beside the target, flushed to the disk,
// renamed over the target, and the folder flushed so that the rename lasts.
bool WriteHandSafely(const std::string& path, const Catalogue& catalogue, std::string* error) {
  // The temporary name is the target's plus a suffix, so both lie in the same folder. rename
  // cannot move a file between file systems, and within one it replaces the target in a single
  // step, so a reader of the path sees the old or the new file, not half of one.
  const std::string temp = path + ".tmp";
  KvHandWriter writer;
  // The order is the point: the data is written with sync set before the rename is tried, so the
  // new name never refers to contents that were not yet flushed. If writing fails, the rename is
  // not attempted.
  if (!writer.Write(temp.c_str(), catalogue, kvharness::SchemaLocationText(), true) ||
      std::rename(temp.c_str(), path.c_str()) != 0) {
    // Reached when either the write or the rename failed. The target has not been replaced at this
    // point, so removing the temporary file leaves things as they were before.
    std::remove(temp.c_str());
    *error = "write failed";
    return false;
  }
  const std::size_t slash = path.rfind('/');
  // The slash is kept: "out/a.xml" has its slash at 3 and gives "out/", and "/a.xml" gives "/"
  // rather than an empty name. A path without a slash lies in the current folder, ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is reported although the rename has already happened: the new file is in place,
  // but it is not certain that its directory entry would outlast a power loss.
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    *error = "cannot flush the folder";
    return false;
  }
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------------------------------------
// libxml2

const xmlChar* X(const char* text) {
  // xmlChar is unsigned char, so libxml2's strings and ours differ in type only. This and its
  // counterpart below reinterpret the pointer and copy nothing; the result lives as long as its
  // argument.
  return reinterpret_cast<const xmlChar*>(text);
}

const char* C(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}

// Streams the document through xmlTextWriter without building a tree. Failure is carried in ok:
// once it is false, the && chains skip the remaining calls, and control still reaches the one
// place that frees the writer.
bool WriteLibxml2(const std::string& path, const Catalogue& catalogue, std::string* error) {
  xmlTextWriterPtr w = xmlNewTextWriterFilename(path.c_str(), 0);
  if (!w) {
    *error = "xmlNewTextWriterFilename failed";
    return false;
  }
  // The calls return a negative value on failure, and && stops the chain at the first of these.
  // The order is the document's order: attributes can be written only while their element's start
  // tag is still open. The strings made by Utf8, to_string and SchemaLocationText outlive the call
  // that reads them.
  bool ok = xmlTextWriterSetIndent(w, 1) >= 0 && xmlTextWriterSetIndentString(w, X("  ")) >= 0 &&
            xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) >= 0 &&
            xmlTextWriterStartElement(w, X("exchange")) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("xmlns:xsi"),
                                        X("http://www.w3.org/2001/XMLSchema-instance")) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("xsi:noNamespaceSchemaLocation"),
                                        X(kvharness::SchemaLocationText().c_str())) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("units"), X("m")) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("filename"), X("")) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("filepath"), X("")) >= 0 &&
            xmlTextWriterStartElement(w, X("catalogue")) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("name"), X(Utf8(catalogue.name).c_str())) >= 0 &&
            xmlTextWriterWriteAttribute(w, X("revision"),
                                        X(std::to_string(catalogue.revision).c_str())) >= 0;
  std::string text;
  // Shared by the ids, counts and faces. to_chars is given 31 of the 32 characters and adds no
  // NUL, so the one written at the returned pointer still fits. Even a 64-bit integer needs no
  // more than 20 characters.
  char number[32];
  for (const Part& part : catalogue.parts) {
    if (!ok) break;
    ok = xmlTextWriterStartElement(w, X("part")) >= 0;
    *std::to_chars(number, number + 31, part.id).ptr = 0;
    ok = ok && xmlTextWriterWriteAttribute(w, X("id"), X(number)) >= 0;
    text = Utf8(part.name);
    ok = ok && xmlTextWriterWriteAttribute(w, X("name"), X(text.c_str())) >= 0;
    *std::to_chars(number, number + 31, part.count).ptr = 0;
    ok = ok && xmlTextWriterWriteAttribute(w, X("count"), X(number)) >= 0;
    ok = ok && xmlTextWriterWriteAttribute(w, X("mass"), X(MassText(part.mass).c_str())) >= 0;
    ok = ok && xmlTextWriterWriteAttribute(w, X("active"), X(part.active ? "1" : "0")) >= 0;
    // The code must come before the note and the faces, because the first child element closes the
    // part's start tag. An empty code is left out altogether, and a reader then leaves the member
    // as Part() made it.
    if (!part.code.empty())
      ok = ok && xmlTextWriterWriteAttribute(w, X("code"), X(part.code.c_str())) >= 0;
    // The note is tested for presence, not for content: a note that is present but empty still
    // gets its element, so that readers can tell it from no note at all.
    if (part.note) {
      text = Utf8(*part.note);
      ok = ok && xmlTextWriterWriteElement(w, X("note"), X(text.c_str())) >= 0;
    }
    for (const Face& face : part.faces) {
      *std::to_chars(number, number + 31, face.id).ptr = 0;
      ok = ok && xmlTextWriterWriteElement(w, X("face"), X(number)) >= 0;
    }
    ok = ok && xmlTextWriterEndElement(w) >= 0;
  }
  // The catalogue and exchange elements are still open here; xmlTextWriterEndDocument closes
  // whatever is open before it ends the document.
  ok = ok && xmlTextWriterEndDocument(w) >= 0;
  xmlFreeTextWriter(w);  // flushes and closes the file
  if (!ok) *error = "xmlTextWriter call failed";
  return ok;
}

// The text of an element: its text and CDATA children, in order.
void NodeText(xmlNodePtr node, std::string* text) {
  text->clear();
  for (xmlNodePtr child = node->children; child; child = child->next)
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
      text->append(C(child->content));
}

// An attribute's value without a copy when it is one text node, as the parser leaves it.
const char* AttributeValue(xmlAttrPtr attribute, std::string* scratch, std::size_t* length) {
  xmlNodePtr value = attribute->children;
  if (!value) {
    *length = 0;
    return "";
  }
  if (!value->next && value->type == XML_TEXT_NODE) {
    *length = std::strlen(C(value->content));
    return C(value->content);
  }
  // Several nodes occur when the value holds a reference to an entity the document declares, as in
  // a="x&e;y", since the parser is not told to substitute entities. The last argument, 1, asks for
  // the replaced text. The result is the caller's to release, after it is copied into scratch.
  xmlChar* joined = xmlNodeListGetString(attribute->doc, value, 1);
  scratch->assign(joined ? C(joined) : "");
  xmlFree(joined);
  *length = scratch->size();
  return scratch->c_str();
}

// Loads the whole document, then walks the root's children to the catalogue and its children to
// the parts. ok starts false, turns true when a catalogue is found and falls back to false at the
// first bad value, which ends all the loops.
bool ReadLibxml2Tree(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  // XML_PARSE_NONET keeps libxml2 from fetching anything over the network, which would also spoil
  // the timings.
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) {
    const xmlError* last = xmlGetLastError();
    *error = last && last->message ? last->message : "xmlReadFile failed";
    return false;
  }
  bool ok = false;
  std::string scratch, text;
  std::size_t length = 0;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr node = root ? root->children : nullptr; node; node = node->next) {
    // White space between elements is in the tree as text nodes, so the node type is checked
    // before the name is compared.
    if (node->type != XML_ELEMENT_NODE || std::strcmp(C(node->name), "catalogue") != 0) continue;
    ok = true;
    for (xmlAttrPtr a = node->properties; a && ok; a = a->next) {
      const char* value = AttributeValue(a, &scratch, &length);
      ok = SetCatalogueAttribute(catalogue, C(a->name), value, length);
    }
    for (xmlNodePtr p = node->children; p && ok; p = p->next) {
      if (p->type != XML_ELEMENT_NODE || std::strcmp(C(p->name), "part") != 0) continue;
      Part part;
      for (xmlAttrPtr a = p->properties; a && ok; a = a->next) {
        const char* value = AttributeValue(a, &scratch, &length);
        ok = SetPartAttribute(&part, C(a->name), value, length);
      }
      for (xmlNodePtr c = p->children; c && ok; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        // The text is gathered before the name is known to matter, so children with other names
        // cost a copy but change nothing.
        NodeText(c, &text);
        if (std::strcmp(C(c->name), "note") == 0)
          part.note = Wide(text);
        else if (std::strcmp(C(c->name), "face") == 0)
          ok = SetFace(&part, text.data(), text.size());
      }
      // Also runs after a bad value in this part, so a catalogue returned with false may end in an
      // incomplete part. Callers must go by the return value.
      catalogue->parts.push_back(std::move(part));
    }
    break;
  }
  xmlFreeDoc(doc);
  if (!ok) *error = "no catalogue or a bad value";
  return ok;
}

// Pulls one node at a time and keeps its state in locals: the part being built, the element whose
// text is being collected, and the text so far. A part is handed to the catalogue at its end tag,
// or at once when it has none.
bool ReadLibxml2Reader(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  xmlTextReaderPtr r = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!r) {
    *error = "xmlReaderForFile failed";
    return false;
  }
  enum { None, InNote, InFace } collecting = None;
  bool ok = true, seen = false;
  Part part;
  std::string text;
  int status = 0;
  // xmlTextReaderRead gives 1 for a node, 0 at the end of the document and a negative value on a
  // parse error. A bad value leaves the loop through ok with status still 1, which lets the code
  // below tell the cases apart.
  while (ok && (status = xmlTextReaderRead(r)) == 1) {
    const int type = xmlTextReaderNodeType(r);
    if (type == XML_READER_TYPE_ELEMENT) {
      const char* name = C(xmlTextReaderConstLocalName(r));
      // Must be asked while the reader stands on the element. After a move to an attribute,
      // libxml2 answers 0, and a part without children would then never be stored.
      const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
      if (std::strcmp(name, "part") == 0) {
        // The previous part was moved into the catalogue, so its members cannot be relied on. A
        // fresh one also keeps a code or note from carrying over to a part that has none.
        part = Part();
        while (ok && xmlTextReaderMoveToNextAttribute(r) == 1) {
          const char* value = C(xmlTextReaderConstValue(r));
          ok = SetPartAttribute(&part, C(xmlTextReaderConstName(r)), value, std::strlen(value));
        }
        // An empty element such as <part id="1"/> brings no end-element node, so it has to be
        // stored here. The empty note and face below are finished at once for the same reason.
        if (empty) catalogue->parts.push_back(std::move(part));
      } else if (std::strcmp(name, "note") == 0 || std::strcmp(name, "face") == 0) {
        text.clear();
        collecting = name[0] == 'n' ? InNote : InFace;
        if (empty) {
          if (collecting == InNote)
            part.note = std::wstring();
          else
            ok = SetFace(&part, "", 0);
          collecting = None;
        }
      } else if (std::strcmp(name, "catalogue") == 0) {
        seen = true;
        while (ok && xmlTextReaderMoveToNextAttribute(r) == 1) {
          const char* value = C(xmlTextReaderConstValue(r));
          ok = SetCatalogueAttribute(catalogue, C(xmlTextReaderConstName(r)), value,
                                     std::strlen(value));
        }
      }
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_WHITESPACE ||
               type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      // The white space node types are accepted too, so a note of nothing but spaces keeps them.
      // Outside a note or face, collecting is None and the indentation is dropped.
      if (collecting != None) text.append(C(xmlTextReaderConstValue(r)));
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      // collecting still names the element that is ending, so it is used before it is reset. The
      // face's text is parsed only here, once all its pieces have been appended.
      if (collecting == InNote) part.note = Wide(text);
      if (collecting == InFace) ok = SetFace(&part, text.data(), text.size());
      collecting = None;
      if (std::strcmp(C(xmlTextReaderConstLocalName(r)), "part") == 0)
        catalogue->parts.push_back(std::move(part));
    }
  }
  xmlFreeTextReader(r);
  if (status < 0)
    *error = "xmlTextReaderRead failed";
  else if (!ok)
    *error = "bad value";
  else if (!seen)
    *error = "no catalogue";
  // Success needs all three: the values were good, a catalogue was seen, and the reader got to the
  // end of the document, so a file that breaks off after the last part still fails.
  return ok && seen && status == 0;
}

// ---------------------------------------------------------------------------------------------
// pugixml

bool WritePugixml(const std::string& path, const Catalogue& catalogue, std::string* error) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node exchange = doc.append_child("exchange");
  exchange.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  exchange.append_attribute("xsi:noNamespaceSchemaLocation") =
      kvharness::SchemaLocationText().c_str();
  exchange.append_attribute("units") = "m";
  exchange.append_attribute("filename") = "";
  exchange.append_attribute("filepath") = "";
  pugi::xml_node node = exchange.append_child("catalogue");
  node.append_attribute("name") = Utf8(catalogue.name).c_str();
  node.append_attribute("revision") = catalogue.revision;
  for (const Part& part : catalogue.parts) {
    pugi::xml_node p = node.append_child("part");
    // The cast selects pugixml's unsigned long long overload whatever integer type the id has, so
    // the choice does not hinge on how the platform defines its fixed-width types.
    p.append_attribute("id") = static_cast<unsigned long long>(part.id);
    p.append_attribute("name") = Utf8(part.name).c_str();
    p.append_attribute("count") = part.count;
    p.append_attribute("mass") = MassText(part.mass).c_str();
    p.append_attribute("active") = part.active ? "1" : "0";
    if (!part.code.empty()) p.append_attribute("code") = part.code.c_str();
    if (part.note) p.append_child("note").text() = Utf8(*part.note).c_str();
    for (const Face& face : part.faces) p.append_child("face").text() = face.id;
  }
  if (doc.save_file(path.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) return true;
  *error = "save_file failed";
  return false;
}

// White space only text is kept when it is an element's only child, as in <note>  </note>.
constexpr unsigned kPugiOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool ReadPugixml(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_file(path.c_str(), kPugiOptions, pugi::encoding_utf8);
  if (!result) {
    *error = result.description();
    return false;
  }
  // pugixml's null handles can be used like others: without a document element, child() is called
  // on a null node and gives another one. The single test below thus covers a missing root and a
  // missing catalogue.
  pugi::xml_node node = doc.document_element().child("catalogue");
  if (!node) {
    *error = "no catalogue";
    return false;
  }
  bool ok = true;
  // The range-based loop has no stop condition of its own, so ok && keeps later attributes from
  // being applied and from overwriting an earlier failure with true.
  for (pugi::xml_attribute a : node.attributes())
    ok = ok && SetCatalogueAttribute(catalogue, a.name(), a.value(), std::strlen(a.value()));
  for (pugi::xml_node p = node.child("part"); p && ok; p = p.next_sibling("part")) {
    Part part;
    for (pugi::xml_attribute a : p.attributes())
      ok = ok && SetPartAttribute(&part, a.name(), a.value(), std::strlen(a.value()));
    for (pugi::xml_node c = p.first_child(); c && ok; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      // child_value gives "" for an element without text, never null, so strlen is fine. An empty
      // note thus becomes a present but empty text, and an empty face is refused by SetFace.
      const char* text = c.child_value();
      if (std::strcmp(c.name(), "note") == 0)
        part.note = Wide(text, std::strlen(text));
      else if (std::strcmp(c.name(), "face") == 0)
        ok = SetFace(&part, text, std::strlen(text));
    }
    catalogue->parts.push_back(std::move(part));
  }
  if (!ok) *error = "bad value";
  return ok;
}

// ---------------------------------------------------------------------------------------------
// tinyxml2: XMLPrinter streams the document into the file (no tree); XMLDocument loads one.

bool WriteTinyxml2(const std::string& path, const Catalogue& catalogue, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create the file";
    return false;
  }
  // The printer writes through the FILE but does not own it; this function opens it and closes it.
  // The calls report no errors of their own, so the state of the FILE is checked at the end
  // instead.
  tinyxml2::XMLPrinter out(file);
  out.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
  out.OpenElement("exchange");
  out.PushAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
  out.PushAttribute("xsi:noNamespaceSchemaLocation", kvharness::SchemaLocationText().c_str());
  out.PushAttribute("units", "m");
  out.PushAttribute("filename", "");
  out.PushAttribute("filepath", "");
  out.OpenElement("catalogue");
  out.PushAttribute("name", Utf8(catalogue.name).c_str());
  out.PushAttribute("revision", catalogue.revision);
  for (const Part& part : catalogue.parts) {
    out.OpenElement("part");
    // tinyxml2 has overloads for several integer types. The cast matches the std::uint64_t one
    // exactly and avoids an ambiguous call.
    out.PushAttribute("id", static_cast<std::uint64_t>(part.id));
    out.PushAttribute("name", Utf8(part.name).c_str());
    out.PushAttribute("count", part.count);
    out.PushAttribute("mass", MassText(part.mass).c_str());
    out.PushAttribute("active", part.active ? "1" : "0");
    if (!part.code.empty()) out.PushAttribute("code", part.code.c_str());
    if (part.note) {
      out.OpenElement("note");
      out.PushText(Utf8(*part.note).c_str());
      out.CloseElement();
    }
    for (const Face& face : part.faces) {
      out.OpenElement("face");
      out.PushText(face.id);
      out.CloseElement();
    }
    out.CloseElement();
  }
  out.CloseElement();
  out.CloseElement();
  // ferror has to be read before fclose, since the FILE may not be used afterwards. The condition
  // then calls fclose first, so the file is closed even when an earlier write failed, and a
  // failure to flush the last buffer counts as well.
  const bool written = std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !written) {
    *error = "write failed";
    return false;
  }
  return true;
}

bool ReadTinyxml2(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  // The first argument turns on entity processing, so that escapes such as &amp;amp; in names and
  // notes come back as characters. PRESERVE_WHITESPACE leaves runs of spaces as they are, which a
  // bit for bit comparison needs.
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    *error = doc.ErrorStr();
    return false;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  const tinyxml2::XMLElement* node = root ? root->FirstChildElement("catalogue") : nullptr;
  if (!node) {
    *error = "no catalogue";
    return false;
  }
  bool ok = true;
  for (const tinyxml2::XMLAttribute* a = node->FirstAttribute(); a && ok; a = a->Next())
    ok = SetCatalogueAttribute(catalogue, a->Name(), a->Value(), std::strlen(a->Value()));
  for (const tinyxml2::XMLElement* p = node->FirstChildElement("part"); p && ok;
       p = p->NextSiblingElement("part")) {
    Part part;
    for (const tinyxml2::XMLAttribute* a = p->FirstAttribute(); a && ok; a = a->Next())
      ok = SetPartAttribute(&part, a->Name(), a->Value(), std::strlen(a->Value()));
    for (const tinyxml2::XMLElement* c = p->FirstChildElement(); c && ok;
         c = c->NextSiblingElement()) {
      // GetText returns null when the element holds no text. Replacing it with "" keeps strlen and
      // Wide from getting a null pointer and makes an empty note a present one.
      const char* text = c->GetText();
      if (!text) text = "";
      if (std::strcmp(c->Name(), "note") == 0)
        part.note = Wide(text, std::strlen(text));
      else if (std::strcmp(c->Name(), "face") == 0)
        ok = SetFace(&part, text, std::strlen(text));
    }
    catalogue->parts.push_back(std::move(part));
  }
  if (!ok) *error = "bad value";
  return ok;
}

// ---------------------------------------------------------------------------------------------
// expat: a SAX parse of the file, read in expat's own buffers.

class ExpatCatalogue {
 public:
  explicit ExpatCatalogue(Catalogue* catalogue) : m_catalogue(catalogue) {}

  static void Start(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<ExpatCatalogue*>(data)->StartElement(name, attributes);
  }
  static void End(void* data, const XML_Char* name) {
    static_cast<ExpatCatalogue*>(data)->EndElement(name);
  }
  static void Text(void* data, const XML_Char* text, int length) {
    ExpatCatalogue* self = static_cast<ExpatCatalogue*>(data);
    // expat may deliver the text of one element in several calls, for example at the end of a
    // buffer, so the pieces are appended and used only at the end tag. The text is not
    // NUL-terminated; the length bounds it.
    if (self->m_collecting) self->m_text.append(text, static_cast<std::size_t>(length));
  }

  bool Ok() const { return m_ok && m_seen; }

 private:
  void StartElement(const char* name, const char** attributes) {
    if (std::strcmp(name, "part") == 0) {
      m_part = Part();
      // expat passes names and values alternately in one array that ends with a null pointer,
      // hence the step of two and the test of *a. With m_ok already false the loop does not start.
      for (const char** a = attributes; *a && m_ok; a += 2)
        m_ok = SetPartAttribute(&m_part, a[0], a[1], std::strlen(a[1]));
    } else if (std::strcmp(name, "note") == 0 || std::strcmp(name, "face") == 0) {
      m_text.clear();
      m_collecting = true;
    } else if (std::strcmp(name, "catalogue") == 0) {
      m_seen = true;
      for (const char** a = attributes; *a && m_ok; a += 2)
        m_ok = SetCatalogueAttribute(m_catalogue, a[0], a[1], std::strlen(a[1]));
    }
  }

  void EndElement(const char* name) {
    m_collecting = false;
    if (std::strcmp(name, "note") == 0)
      m_part.note = Wide(m_text);
    else if (std::strcmp(name, "face") == 0)
      m_ok = m_ok && SetFace(&m_part, m_text.data(), m_text.size());
    else if (std::strcmp(name, "part") == 0)
      m_catalogue->parts.push_back(std::move(m_part));
  }

  // Not owned; it must outlive the handler. The parts go straight into it as their end tags
  // arrive, so after a failed parse it holds those read so far.
  Catalogue* m_catalogue;
  Part m_part;
  std::string m_text;
  bool m_collecting = false, m_ok = true, m_seen = false;
};

bool ReadExpat(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the file";
    return false;
  }
  // The deleter frees the parser on every way out of the function. The encoding given here takes
  // precedence over the one in the document's declaration.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                 XML_ParserFree);
  ExpatCatalogue handler(catalogue);
  XML_SetUserData(parser.get(), &handler);
  XML_SetElementHandler(parser.get(), ExpatCatalogue::Start, ExpatCatalogue::End);
  XML_SetCharacterDataHandler(parser.get(), ExpatCatalogue::Text);
  constexpr int kChunk = 1 << 16;
  bool ok = true;
  for (;;) {
    // The file is read straight into expat's own memory, which saves a copy per chunk. The buffer
    // has to be asked for again before each read. If expat cannot provide one, got becomes -1 and
    // the case ends like a failed read.
    void* buffer = XML_GetBuffer(parser.get(), kChunk);
    const ssize_t got = buffer ? ::read(fd, buffer, kChunk) : -1;
    if (got < 0) {
      *error = "read failed";
      ok = false;
      break;
    }
    // The empty read at the end of the file is passed on as well, with the final flag set. Without
    // that last call expat would not notice a document that stops in the middle, so the test that
    // leaves the loop comes after it.
    if (XML_ParseBuffer(parser.get(), static_cast<int>(got), got == 0) != XML_STATUS_OK) {
      *error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser.get()));
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  ::close(fd);
  // The document was well-formed, but the handler may still have met a bad value or no catalogue.
  // A parse error has already set its own message, which this must not replace.
  if (ok && !handler.Ok()) {
    *error = "bad value or no catalogue";
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Xerces-C, SAX2

using xercesc::Attributes;
using xercesc::XMLString;

// UTF-16 to our texts.
void AppendUtf16(std::wstring* out, const XMLCh* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment below then skips the low half, which
        // would otherwise be appended again.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    out->push_back(static_cast<wchar_t>(c));
  }
}

// The ASCII form of a short name or value; non-ASCII becomes '?', which no number contains.
void Ascii(const XMLCh* text, std::string* out) {
  out->clear();
  for (; *text; ++text) out->push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
}

// The Xerces counterpart of the expat handler, with the same flow: a start tag sets up the part or
// the text, character events append, and the end tag stores the result. It also serves as error
// handler, so a parse error ends up in m_error. Names and numbers are reduced to ASCII so that the
// shared attribute functions can take them.
class XercesCatalogueHandler : public xercesc::DefaultHandler {
 public:
  explicit XercesCatalogueHandler(Catalogue* catalogue) : m_catalogue(catalogue) {}

  void startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                    const Attributes& attributes) override {
    Ascii(localname, &m_name);
    if (m_name == "part") {
      m_part = Part();
      for (XMLSize_t i = 0; i < attributes.getLength() && m_ok; ++i) {
        Ascii(attributes.getLocalName(i), &m_attribute);
        const XMLCh* value = attributes.getValue(i);
        // Must not go through Ascii, which would turn accented letters into '?'. Appending works
        // because m_part was just replaced by a new one, so the name is empty beforehand.
        if (m_attribute == "name") {
          AppendUtf16(&m_part.name, value, XMLString::stringLen(value));
          continue;
        }
        m_value.clear();
        if (m_attribute == "code") {
          m_wide.clear();
          AppendUtf16(&m_wide, value, XMLString::stringLen(value));
          // The code is a narrow string, so it goes from UTF-16 through the wide scratch text to
          // UTF-8, where Ascii would lose other characters.
          m_part.code = Utf8(m_wide);
          continue;
        }
        Ascii(value, &m_value);
        // What gets here are the number and boolean attributes and unknown ones. A non-ASCII digit
        // has become '?', so it is refused as a bad value rather than read as something else.
        m_ok = SetPartAttribute(&m_part, m_attribute.c_str(), m_value.data(), m_value.size());
      }
    } else if (m_name == "note" || m_name == "face") {
      m_text.clear();
      m_collecting = true;
    } else if (m_name == "catalogue") {
      m_seen = true;
      for (XMLSize_t i = 0; i < attributes.getLength() && m_ok; ++i) {
        Ascii(attributes.getLocalName(i), &m_attribute);
        const XMLCh* value = attributes.getValue(i);
        if (m_attribute == "name") {
          AppendUtf16(&m_catalogue->name, value, XMLString::stringLen(value));
        } else {
          Ascii(value, &m_value);
          m_ok = SetCatalogueAttribute(m_catalogue, m_attribute.c_str(), m_value.data(),
                                       m_value.size());
        }
      }
    }
  }

  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    // Xerces may split one text over several calls, so it is appended. Text outside notes and
    // faces, mainly indentation, is dropped.
    if (m_collecting) AppendUtf16(&m_text, chars, length);
  }
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override {
    // White space that the parser classes as ignorable is treated like other text, so the contents
    // of a note do not depend on which of the two callbacks reports them.
    characters(chars, length);
  }

  void endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const) override {
    m_collecting = false;
    Ascii(localname, &m_name);
    if (m_name == "note") {
      m_part.note = m_text;
    } else if (m_name == "face") {
      m_value = Utf8(m_text);
      m_ok = m_ok && SetFace(&m_part, m_value.data(), m_value.size());
    } else if (m_name == "part") {
      m_catalogue->parts.push_back(std::move(m_part));
    }
  }

  // Records the error and returns instead of throwing, so the failure reaches the caller through
  // Ok() and Error(). transcode allocates the message, which has to be given back with
  // XMLString::release after it is copied.
  void fatalError(const xercesc::SAXParseException& e) override {
    char* message = XMLString::transcode(e.getMessage());
    m_error = std::string(message) + " at line " + std::to_string(e.getLineNumber());
    XMLString::release(&message);
    m_ok = false;
  }

  bool Ok() const { return m_ok && m_seen && m_error.empty(); }
  const std::string& Error() const { return m_error; }

 private:
  Catalogue* m_catalogue;
  Part m_part;
  std::wstring m_text, m_wide;
  // Scratch strings kept as members, so their memory is reused from one element to the next
  // instead of being allocated for each attribute. Nothing is carried over in them: they are
  // cleared or assigned before use.
  std::string m_name, m_attribute, m_value, m_error;
  bool m_collecting = false, m_ok = true, m_seen = false;
};

// Started on first use: its start costs more than a small file's parse, and only its own jobs
// (Xerces-C and CodeSynthesis XSD) should pay it.
void StartXerces() {
  // The initialisation of a function-local static runs once, even when several threads arrive
  // together; later calls only test that it is done.
  static const bool started = [] {
    xercesc::XMLPlatformUtils::Initialize();
    return true;
  }();
  (void)started;
}

bool ReadXerces(const std::string& path, Catalogue* catalogue, std::string* error) {
  StartXerces();
  *catalogue = Catalogue();
  std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
  // The handler compares local names, which Xerces supplies when namespace processing is on. The
  // three features below are switched off so that the job measures parsing alone, without
  // validation or the loading of an external DTD.
  reader->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
  reader->setFeature(xercesc::XMLUni::fgXercesSchema, false);
  reader->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
  XercesCatalogueHandler handler(catalogue);
  reader->setContentHandler(&handler);
  reader->setErrorHandler(&handler);
  // Xerces's own exception classes do not derive from std::exception, so the catch-all is what
  // stops them here; the first handler takes standard ones such as std::bad_alloc.
  try {
    reader->parse(path.c_str());
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  } catch (...) {
    *error = "Xerces exception";
    return false;
  }
  // An empty Error() means that the parse itself went through, so the failure was a bad value or a
  // missing catalogue.
  if (!handler.Ok())
    *error = handler.Error().empty() ? "bad value or no catalogue" : handler.Error();
  return handler.Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CodeSynthesis XSD, C++/Tree: the classes xsdcxx generates from the harness's schema. The
// document element is exchange, whose content is a lax wildcard: the catalogue comes as a DOM
// element of it and is turned into its class. Validating, Xerces checks the document against
// the schema file named in the properties; not validating, C++/Tree converts the values
// without checking them.

bool ReadXsd(const std::string& path, Catalogue* catalogue, bool validate, std::string* error) {
  // Has to come first: the flags below tell the generated code not to initialise Xerces itself, so
  // the parse relies on this having been done.
  StartXerces();
  *catalogue = Catalogue();
  // Looked up once and kept, so the search for the schema file burdens the first call only.
  static const std::string schema = [] {
    KvUWideStringBuffer found;
    const std::wstring name = Wide(kvharness::SchemaLocationText());
    // Keeps the part after the last slash: "a/b.xsd" gives "b.xsd". Without a slash rfind returns
    // npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::wstring file = name.substr(name.rfind(L'/') + 1);
    return KvUResource::FindDataFile(L"schemas", file.c_str(), &found, 0)
               ? "file://" + Utf8(found.Str())
               : std::string();
  }();
  try {
    xml_schema::properties properties;
    properties.no_namespace_schema_location(schema);
    const xml_schema::flags flags =
        xml_schema::flags::dont_initialize | (validate ? 0 : xml_schema::flags::dont_validate);
    // The DOM elements visited below belong to the exchange object, so it has to live until the
    // loop is finished.
    const std::unique_ptr<kvxsd::exchange> exchange = kvxsd::exchange_(path, flags, properties);
    bool seen = false;
    // Every element the wildcard matched is converted as a catalogue. Should there be several, the
    // last one's name and revision remain, while the parts of all are appended.
    for (const xercesc::DOMElement& element : exchange->any()) {
      const kvxsd::catalogue node(element, flags);
      seen = true;
      catalogue->name = Wide(node.name());
      catalogue->revision = node.revision();
      catalogue->parts.reserve(node.part().size());
      for (const kvxsd::partType& p : node.part()) {
        Part part;
        part.id = p.id();
        part.name = Wide(p.name());
        part.count = p.count();
        part.mass = p.mass();
        part.active = p.active();
        // Optional items come as containers that test false when absent. Skipping them leaves the
        // code as Part() made it and the note without a value, which keeps "absent" distinct from
        // "empty".
        if (p.code()) part.code = *p.code();
        if (p.note()) part.note = Wide(*p.note());
        part.faces.reserve(p.face().size());
        for (const int face : p.face()) part.faces.push_back(Face{face});
        catalogue->parts.push_back(std::move(part));
      }
    }
    if (!seen) *error = "no catalogue";
    return seen;
  } catch (const xml_schema::exception& e) {
    std::ostringstream text;
    // Streaming the exception prints its details, such as the places and messages of the parse
    // errors, which what() would not give.
    text << e;
    *error = text.str();
    return false;
  }
}

bool ReadXsdValidating(const std::string& path, Catalogue* catalogue, std::string* error) {
  return ReadXsd(path, catalogue, true, error);
}

bool ReadXsdPlain(const std::string& path, Catalogue* catalogue, std::string* error) {
  return ReadXsd(path, catalogue, false, error);
}

// ---------------------------------------------------------------------------------------------
// Boost.Serialization: the structs in an archive of Boost's own form. Wide texts go in as
// UTF-8, so that the archive does not depend on the C locale.

BOOST_CLASS_IMPLEMENTATION(Face, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(Face, boost::serialization::track_never)
BOOST_CLASS_IMPLEMENTATION(Part, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(Part, boost::serialization::track_never)
BOOST_CLASS_IMPLEMENTATION(Catalogue, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(Catalogue, boost::serialization::track_never)
BOOST_SERIALIZATION_SPLIT_FREE(Part)
BOOST_SERIALIZATION_SPLIT_FREE(Catalogue)

namespace boost {
namespace serialization {

// One function serves both directions: & writes for an output archive and reads for an input
// archive. Part and Catalogue are split into save and load because their wide texts need a
// conversion that differs by direction.
template <class Archive>
void serialize(Archive& archive, Face& face, const unsigned int) {
  archive& make_nvp("id", face.id);
}

template <class Archive>
void save(Archive& archive, const Part& part, const unsigned int) {
  // make_nvp takes a reference to an lvalue, so the converted texts and the flag need named
  // variables that last until the statement below is done.
  const std::string name = Utf8(part.name);
  // The note goes in as a flag and a text that are both always written. No note gives false and
  // "", an empty note gives true and "", so the load can tell them apart and the sequence of
  // entries stays fixed.
  const bool has_note = part.note.has_value();
  const std::string note = has_note ? Utf8(*part.note) : std::string();
  archive << make_nvp("id", part.id) << make_nvp("name", name) << make_nvp("count", part.count)
          << make_nvp("mass", part.mass) << make_nvp("active", part.active)
          << make_nvp("code", part.code) << make_nvp("has_note", has_note) << make_nvp("note", note)
          << make_nvp("faces", part.faces);
}

template <class Archive>
void load(Archive& archive, Part& part, const unsigned int) {
  std::string name, note;
  bool has_note = false;
  // The archive is read in sequence, so the entries must have the names and order that save gives
  // them. A change to one of the two functions has to be made in the other.
  archive >> make_nvp("id", part.id) >> make_nvp("name", name) >> make_nvp("count", part.count) >>
      make_nvp("mass", part.mass) >> make_nvp("active", part.active) >>
      make_nvp("code", part.code) >> make_nvp("has_note", has_note) >> make_nvp("note", note) >>
      make_nvp("faces", part.faces);
  part.name = Wide(name);
  // The stored text is applied only when the flag is set; otherwise the note keeps the state it
  // had, which is no value for a fresh Part.
  if (has_note) part.note = Wide(note);
}

template <class Archive>
void save(Archive& archive, const Catalogue& catalogue, const unsigned int) {
  const std::string name = Utf8(catalogue.name);
  archive << make_nvp("name", name) << make_nvp("revision", catalogue.revision)
          << make_nvp("parts", catalogue.parts);
}

template <class Archive>
void load(Archive& archive, Catalogue& catalogue, const unsigned int) {
  std::string name;
  // Reading the vector calls the load for Part for each element, and that in turn reads the faces.
  archive >> make_nvp("name", name) >> make_nvp("revision", catalogue.revision) >>
      make_nvp("parts", catalogue.parts);
  catalogue.name = Wide(name);
}

}  // namespace serialization
}  // namespace boost

namespace {

bool WriteBoost(const std::string& path, const Catalogue& catalogue, std::string* error) {
  try {
    std::ofstream out(path, std::ios::binary);
    {
      // The inner block ends the archive's life before the file is closed, because its destructor
      // writes the closing tags. Closing before the stream is tested makes a failure of the final
      // flush show up in the test.
      boost::archive::xml_oarchive archive(out);
      archive << boost::serialization::make_nvp("catalogue", catalogue);
    }
    out.close();
    if (out) return true;
    *error = "stream failed";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

bool ReadBoost(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot open";
      return false;
    }
    boost::archive::xml_iarchive archive(in);
    // Boost reports malformed or truncated input by exceptions derived from std::exception, which
    // become the error text. The catalogue may then be partly filled.
    archive >> boost::serialization::make_nvp("catalogue", *catalogue);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cereal: the same, in cereal's own form.

template <class Archive>
void serialize(Archive& archive, Face& face) {
  archive(cereal::make_nvp("id", face.id));
}

template <class Archive>
void save(Archive& archive, const Part& part) {
  const bool has_note = part.note.has_value();
  // cereal's make_nvp also accepts temporaries, so the converted texts need no named variables as
  // in the Boost version. The flag beside the note has the same purpose as there.
  archive(cereal::make_nvp("id", part.id), cereal::make_nvp("name", Utf8(part.name)),
          cereal::make_nvp("count", part.count), cereal::make_nvp("mass", part.mass),
          cereal::make_nvp("active", part.active), cereal::make_nvp("code", part.code),
          cereal::make_nvp("has_note", has_note),
          cereal::make_nvp("note", has_note ? Utf8(*part.note) : std::string()),
          cereal::make_nvp("faces", part.faces));
}

template <class Archive>
void load(Archive& archive, Part& part) {
  std::string name, note;
  bool has_note = false;
  // Names and order mirror the save above. The texts are read into UTF-8 locals first and
  // converted once the whole part is in.
  archive(cereal::make_nvp("id", part.id), cereal::make_nvp("name", name),
          cereal::make_nvp("count", part.count), cereal::make_nvp("mass", part.mass),
          cereal::make_nvp("active", part.active), cereal::make_nvp("code", part.code),
          cereal::make_nvp("has_note", has_note), cereal::make_nvp("note", note),
          cereal::make_nvp("faces", part.faces));
  part.name = Wide(name);
  if (has_note) part.note = Wide(note);
}

template <class Archive>
void save(Archive& archive, const Catalogue& catalogue) {
  archive(cereal::make_nvp("name", Utf8(catalogue.name)),
          cereal::make_nvp("revision", catalogue.revision),
          cereal::make_nvp("parts", catalogue.parts));
}

template <class Archive>
void load(Archive& archive, Catalogue& catalogue) {
  std::string name;
  archive(cereal::make_nvp("name", name), cereal::make_nvp("revision", catalogue.revision),
          cereal::make_nvp("parts", catalogue.parts));
  catalogue.name = Wide(name);
}

namespace {

bool WriteCereal(const std::string& path, const Catalogue& catalogue, std::string* error) {
  try {
    std::ofstream out(path, std::ios::binary);
    {
      // cereal builds its document in memory and prints it in the archive's destructor, so without
      // the inner block the file would be closed before anything had been written to it.
      cereal::XMLOutputArchive archive(out);
      archive(cereal::make_nvp("catalogue", catalogue));
    }
    out.close();
    if (out) return true;
    *error = "stream failed";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

bool ReadCereal(const std::string& path, Catalogue* catalogue, std::string* error) {
  *catalogue = Catalogue();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot open";
      return false;
    }
    // The constructor already reads and parses the whole stream, so a malformed file throws here,
    // inside the try block, before any value is fetched.
    cereal::XMLInputArchive archive(in);
    archive(cereal::make_nvp("catalogue", *catalogue));
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace

namespace kvharness {

// Built on the first call and kept for the rest of the run, so the pointers FindWriter hands out
// stay valid. The format pairs writers with readers: a Document file suits any of the Document
// readers, while a Boost or cereal archive can be read only by its own library.
const std::vector<Writer>& Writers() {
  static const std::vector<Writer> writers = {
      {"kvuxml", "kvuxml write stream", Format::Document, WriteStream},
      {"hand", "hand-written to_chars + fwrite", Format::Document, WriteHand},
      {"hand-fsync", "hand-written, with fsync", Format::Document, WriteHandSynced},
      {"hand-safe", "hand-written, fsync + rename + folder fsync", Format::Document,
       WriteHandSafely},
      {"libxml2", "libxml2 xmlTextWriter", Format::Document, WriteLibxml2},
      {"pugixml", "pugixml build + save", Format::Document, WritePugixml},
      {"tinyxml2", "tinyxml2 XMLPrinter", Format::Document, WriteTinyxml2},
      {"boost", "Boost xml_oarchive", Format::Boost, WriteBoost},
      {"cereal", "cereal XMLOutputArchive", Format::Cereal, WriteCereal},
  };
  return writers;
}

// The keys are what FindReader matches, so they have to be unique in this table. The same key may
// appear among the writers, since the two tables are searched separately.
const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"kvuxml", "kvuxml read stream", Format::Document, ReadStreamPlain},
      {"kvuxml-valid", "kvuxml read stream, validating", Format::Document, ReadStreamValidating},
      {"kvuxml-derived", "kvuxml read stream, derived class", Format::Document, ReadStreamDerived},
      {"libxml2-tree", "libxml2 tree walk", Format::Document, ReadLibxml2Tree},
      {"libxml2-reader", "libxml2 xmlTextReader", Format::Document, ReadLibxml2Reader},
      {"pugixml", "pugixml", Format::Document, ReadPugixml},
      {"tinyxml2", "tinyxml2 XMLDocument", Format::Document, ReadTinyxml2},
      {"expat", "expat SAX", Format::Document, ReadExpat},
      {"xerces", "Xerces-C SAX2", Format::Document, ReadXerces},
      {"xsd", "CodeSynthesis XSD C++/Tree", Format::Document, ReadXsdPlain},
      {"xsd-valid", "CodeSynthesis XSD C++/Tree, validating", Format::Document, ReadXsdValidating},
      {"boost", "Boost xml_iarchive", Format::Boost, ReadBoost},
      {"cereal", "cereal XMLInputArchive", Format::Cereal, ReadCereal},
  };
  return readers;
}

// Returns the first entry with exactly this key, or null for an unknown one, which the caller has
// to check. The entry belongs to the table and must not be freed.
const Writer* FindWriter(const std::string& key) {
  for (const Writer& writer : Writers())
    if (key == writer.key) return &writer;
  return nullptr;
}

const Reader* FindReader(const std::string& key) {
  for (const Reader& reader : Readers())
    if (key == reader.key) return &reader;
  return nullptr;
}

// Computed once, so the peers' timings do not include the schema lookup after the first call. The
// returned reference stays valid, which lets the writers pass its c_str() straight to their
// libraries.
const std::string& SchemaLocationText() {
  static const std::string location = [] {
    KvUWideStringBuffer schema, text;
    // The location is made only when a schema for the version was found; otherwise text stays as
    // it was constructed.
    if (KvUXMLStream::GetVersionSchema(kVersion, &schema))
      KvUXMLStream::MakeSchemaLocation(schema.GetString(), &text);
    return KvUUtf8::ToUtf8(text.GetString());
  }();
  return location;
}

// To be called before the jobs run, so that the set-up of COM and libxml2 is not counted in the
// first measurement. Xerces is not started here; its readers do that themselves. ReadStream sets
// the validation option again for its own run.
void StartPeers(bool validate) {
  CoInitialize(nullptr);
  KvUOption::SetBoolean("general.xml.validate", validate);
  xmlInitParser();
}

}  // namespace kvharness
