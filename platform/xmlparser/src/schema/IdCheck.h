// File: schema/IdCheck.h
// Unique xs:ID values and xs:IDREF/xs:IDREFS that name one, checked beside libxml2's streaming
// validation, which registers IDs only while it validates a tree.
#pragma once

#include <libxml/schemasInternals.h>
#include <libxml/xmlschemas.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KVXML {
namespace detail {

// What a simple type makes of a value, as far as IDs go.
enum class IdKind : unsigned char { kNone, kId, kIdref, kIdrefs };

// Which elements and attributes of the instances of one compiled schema hold IDs and IDREFs:
// for each type, the types of its child elements (by name; XML Schema gives one name one type
// within a content model) and the kind of its attributes and of its text. Read-only once built.
class IdTables {
 public:
  // Null when nothing the schema declares is an ID or IDREF: the check is then not run.
  static std::unique_ptr<const IdTables> Build(xmlSchemaPtr schema);

  struct TypeInfo {
    std::unordered_map<std::string, const xmlSchemaType*> children;
    std::unordered_map<std::string, IdKind> attributes;  // only those of a kind
    bool any_child = false;      // a wildcard that looks up global element declarations
    bool any_attribute = false;  // the same for attributes
    IdKind text = IdKind::kNone;
  };
  const TypeInfo* Info(const xmlSchemaType* type) const;
  const xmlSchemaType* GlobalElement(const std::string& key) const;
  const xmlSchemaType* GlobalType(const std::string& key) const;
  IdKind GlobalAttribute(const std::string& key) const;

 private:
  friend class IdTablesBuilder;
  std::unordered_map<const xmlSchemaType*, TypeInfo> m_types;
  std::unordered_map<std::string, const xmlSchemaType*> m_elements;
  std::unordered_map<std::string, const xmlSchemaType*> m_named_types;
  std::unordered_map<std::string, IdKind> m_attributes;
};

// The key of a name in the tables: its namespace (none: empty) and local name.
void IdNameKey(const xmlChar* uri, const xmlChar* local, std::string* key);

// The IDs of one document with where each was given: one arena of their texts and an open
// table of their hashes (IDs come by the hundred thousand in a large file).
class IdSet {
 public:
  struct Place {
    long line;
    long column;
  };
  // Adds `value`; false with the place it was given first when it is there already.
  bool Add(std::string_view value, long line, long column, Place* first);
  bool Contains(std::string_view value) const;

 private:
  // The table holds a slot per ID: a part of its hash and its number (0: free); what an ID
  // is and where it was given lie in the order they came, so that a look-up reads 8 bytes.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t number = 0;
  };
  struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    std::int32_t line;
    std::int32_t column;
  };
  std::size_t Find(std::string_view value, std::uint64_t hash) const;
  void Grow();
  std::string m_arena;
  std::vector<Slot> m_table;
  std::vector<Item> m_items;
};

// One document's check, fed the parser's events after the validator has seen them.
class IdCheck {
 public:
  explicit IdCheck(const IdTables& tables) : m_tables(tables) {}
  // A start tag (libxml2's SAX2 arrays) at `line`, `column`; false with `error` set on the
  // first repeated ID.
  bool Start(const xmlChar* local, const xmlChar* uri, int nb_namespaces,
             const xmlChar** namespaces, int nb_attributes, const xmlChar** attributes, long line,
             long column, std::string* error);
  void Text(const xmlChar* chars, int length);
  bool End(long line, long column, std::string* error);
  // At the document's end: false with the first IDREF in document order that names no ID.
  bool Finish(std::string* error, long* line, long* column);

 private:
  struct Frame {
    const IdTables::TypeInfo* info;
    const xmlChar* name;  // interned by the parser for the whole parse
    std::size_t prefixes;
    bool gather;  // its text is gathered: a simple value of a kind
  };
  struct Ref {
    std::string value;
    std::string element;
    std::string attribute;  // empty for the element's text
    long line;
    long column;
  };
  // The answers for names seen before (the parser interns them: their pointers stay).
  struct Memo {
    bool used = false;
    const IdTables::TypeInfo* owner = nullptr;
    const xmlChar* local = nullptr;
    const xmlChar* uri = nullptr;
    const IdTables::TypeInfo* info = nullptr;
    IdKind kind = IdKind::kNone;
  };
  static std::size_t Slot(const void* a, const void* b, const void* c);
  static std::string Where(const std::string& element, const std::string& attribute);
  const IdTables::TypeInfo* ChildInfo(const IdTables::TypeInfo* parent, const xmlChar* local,
                                      const xmlChar* uri);
  IdKind AttributeKind(const IdTables::TypeInfo* info, const xmlChar* local, const xmlChar* uri);
  bool Value(IdKind kind, const xmlChar* element, const xmlChar* attribute, const char* text,
             std::size_t length, long line, long column, std::string* error);
  const xmlSchemaType* XsiType(const xmlChar* value) const;

  const IdTables& m_tables;
  std::vector<Frame> m_stack;
  std::vector<std::pair<std::string, std::string>> m_prefixes;  // in scope: prefix, namespace
  IdSet m_ids;
  std::vector<Ref> m_refs;
  std::string m_text;
  std::string m_key;
  Memo m_children[256];
  Memo m_attributes[256];
};

}  // namespace detail
}  // namespace KVXML
