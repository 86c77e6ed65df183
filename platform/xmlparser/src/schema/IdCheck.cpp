// File: schema/IdCheck.cpp
// The tables of ID-bearing declarations read from a compiled schema, and the check of one
// document against them.
#include "IdCheck.h"

#include <libxml/hash.h>

#include <cstdint>
#include <cstring>

#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

namespace {

// The parts of libxml2's compiled schemas that its public headers leave opaque (their layout
// since 2.7): particles and model groups are tree items, a complex type's attribute uses a
// list of attribute-use items.
struct TreeItem {
  // Field order and types must match libxml2's own structure, since pointers from the library are
  // cast to this one. The type tag comes first and is read before an item is cast further.
  xmlSchemaTypeType type;
  xmlSchemaAnnotPtr annot;
  TreeItem* next;
  TreeItem* children;
};
struct ItemList {
  // An array of nbItems untyped pointers; Describe reads each one as an AttributeUse and checks
  // its tag before using attrDecl.
  void** items;
  int nbItems;
  int sizeItems;
};
struct AttributeUse {
  xmlSchemaTypeType type;
  xmlSchemaAnnotPtr annot;
  AttributeUse* next;
  xmlSchemaAttributePtr attrDecl;
};

const char* Str(const xmlChar* s) {
  return s ? reinterpret_cast<const char*>(s) : "";
}

// Climbs the base types until a built-in one decides: a type restricting xs:ID gives kId. The step
// limit ends a chain that is circular or very long, with kNone.
IdKind KindOf(const xmlSchemaType* type) {
  for (int step = 0; type && step < kTypeChainSteps; ++step) {
    if (type->type == XML_SCHEMA_TYPE_BASIC) {
      switch (type->builtInType) {
        case XML_SCHEMAS_ID:
          return IdKind::kId;
        case XML_SCHEMAS_IDREF:
          return IdKind::kIdref;
        case XML_SCHEMAS_IDREFS:
          return IdKind::kIdrefs;
        default:
          return IdKind::kNone;
      }
    }
    // A union's members are not looked at: which one a value takes depends on the value.
    if (type->flags & XML_SCHEMAS_TYPE_VARIETY_UNION) return IdKind::kNone;
    // A list is judged by its item type: items of kIdref make kIdrefs, while a list of IDs counts
    // as kNone. The comparison with type itself prevents endless recursion.
    if ((type->flags & XML_SCHEMAS_TYPE_VARIETY_LIST) && type->subtypes && type->subtypes != type)
      return KindOf(type->subtypes) == IdKind::kIdref ? IdKind::kIdrefs : IdKind::kNone;
    type = type->baseType;
  }
  return IdKind::kNone;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Joins namespace and local name with a control character that XML 1.0 does not allow in a
// document, so "ab" with "c" and "a" with "bc" give different keys. Tables and lookups must both
// build their keys here.
void IdNameKey(const xmlChar* uri, const xmlChar* local, std::string* key) {
  key->assign(Str(uri));
  key->push_back('\x1f');
  key->append(Str(local));
}

// Fills an IdTables from a compiled schema in two steps. Globals registers the global declarations
// and works out substitution groups; Run then describes each type that was queued, queuing further
// types as their children turn up. Globals has to come first, because Content reads the finished
// m_members. Found tells afterwards whether any ID or IDREF declaration was met.
class IdTablesBuilder {
 public:
  explicit IdTablesBuilder(IdTables* tables) : m_tables(tables) {}

  void Globals(xmlSchemaPtr schema) {
    if (schema->elemDecl) xmlHashScan(schema->elemDecl, OnElement, this);
    if (schema->typeDecl) xmlHashScan(schema->typeDecl, OnType, this);
    if (schema->attrDecl) xmlHashScan(schema->attrDecl, OnAttribute, this);
    // Substitution groups: every element may stand for each head above it.
    for (const xmlSchemaElement* member : m_globals) {
      const xmlSchemaElement* head = member->refDecl;
      // If c substitutes for b and b for a, c is listed under both b and a. The comparison with
      // member and the step limit cut off circular chains.
      for (int step = 0; head && head != member && step < kTypeChainSteps; ++step) {
        m_members[head].push_back(member);
        head = head->refDecl;
      }
    }
  }

  // A work list instead of recursion from type to type, so long chains of nested types do not
  // deepen the stack. The type is popped before Describe, which may push others.
  void Run() {
    while (!m_pending.empty()) {
      const xmlSchemaType* type = m_pending.back();
      m_pending.pop_back();
      Describe(type);
    }
  }

  bool Found() const { return m_found; }

 private:
  // xmlHashScan takes a plain function, so the builder travels as the data pointer and is cast
  // back here, as in the two callbacks below.
  static void OnElement(void* payload, void* data, const xmlChar*) {
    static_cast<IdTablesBuilder*>(data)->Global(static_cast<xmlSchemaElement*>(payload));
  }
  static void OnType(void* payload, void* data, const xmlChar*) {
    static_cast<IdTablesBuilder*>(data)->NamedType(static_cast<xmlSchemaType*>(payload));
  }
  static void OnAttribute(void* payload, void* data, const xmlChar*) {
    static_cast<IdTablesBuilder*>(data)->GlobalAttribute(static_cast<xmlSchemaAttribute*>(payload));
  }

  void Global(const xmlSchemaElement* decl) {
    if (!decl || decl->type != XML_SCHEMA_TYPE_ELEMENT) return;
    IdNameKey(decl->targetNamespace, decl->name, &m_key);
    // The first declaration under a name wins, and only a new name enters m_globals, so a
    // declaration reached again through Child is not listed twice.
    if (m_tables->m_elements.emplace(m_key, decl->subtypes).second) m_globals.push_back(decl);
    Want(decl->subtypes);
  }
  void NamedType(const xmlSchemaType* type) {
    // Anonymous types have no key to be found by; they are reached through the elements that use
    // them.
    if (!type || !type->name) return;
    IdNameKey(type->targetNamespace, type->name, &m_key);
    m_tables->m_named_types.emplace(m_key, type);
    Want(type);
  }
  void GlobalAttribute(const xmlSchemaAttribute* decl) {
    if (!decl || decl->type != XML_SCHEMA_TYPE_ATTRIBUTE) return;
    const IdKind kind = KindOf(decl->subtypes);
    // Attributes of no interest are left out, as a missing entry already reads as kNone in
    // IdTables::GlobalAttribute.
    if (kind == IdKind::kNone) return;
    IdNameKey(decl->targetNamespace, decl->name, &m_key);
    m_tables->m_attributes.emplace(m_key, kind);
    m_found = true;
  }
  void Want(const xmlSchemaType* type) {
    if (type && m_tables->m_types.find(type) == m_tables->m_types.end()) {
      // The empty entry is made before the type is described and marks it as queued. A type whose
      // content contains an element of that same type is therefore found here and not queued
      // again, which lets Run end.
      m_tables->m_types[type];
      m_pending.push_back(type);
    }
  }

  void Describe(const xmlSchemaType* type) {
    IdTables::TypeInfo info;
    if (type->type == XML_SCHEMA_TYPE_BASIC && type->builtInType == XML_SCHEMAS_ANYTYPE) {
      // Nothing is listed by name for this type, so its children and attributes are looked up
      // among the global declarations.
      info.any_child = info.any_attribute = true;  // lax content of anything
    } else if (type->type == XML_SCHEMA_TYPE_COMPLEX) {
      // An extension adds its base's content and the walk goes on; the first type not derived by
      // extension is the last one read.
      for (const xmlSchemaType* t = type; t && t->type == XML_SCHEMA_TYPE_COMPLEX;
           t = t->baseType) {
        // The content of a type extended is part of the extension's.
        Content(reinterpret_cast<const TreeItem*>(t->subtypes), &info, 0);
        if (!(t->flags & XML_SCHEMAS_TYPE_DERIVATION_METHOD_EXTENSION)) break;
      }
      if (const auto* uses = static_cast<const ItemList*>(type->attrUses)) {
        for (int i = 0; i < uses->nbItems; ++i) {
          const auto* use = static_cast<const AttributeUse*>(uses->items[i]);
          if (!use || use->type != XML_SCHEMA_TYPE_ATTRIBUTE_USE || !use->attrDecl ||
              use->attrDecl->type != XML_SCHEMA_TYPE_ATTRIBUTE)
            continue;
          const xmlSchemaAttribute* decl = use->attrDecl;
          // A referenced global attribute also goes in the global table, where a wildcard
          // elsewhere can find it. This call overwrites m_key, so the key for this type is built
          // after it.
          if (decl->flags & XML_SCHEMAS_ATTR_GLOBAL) GlobalAttribute(decl);
          const IdKind kind = KindOf(decl->subtypes);
          if (kind == IdKind::kNone) continue;
          IdNameKey(decl->targetNamespace, decl->name, &m_key);
          info.attributes[m_key] = kind;
          m_found = true;
        }
      }
      // Under "skip" the matched attributes are not assessed against declarations, so they carry
      // no ID type. Both "lax" and "strict" open the global table.
      if (type->attributeWildcard &&
          type->attributeWildcard->processContents != XML_SCHEMAS_ANY_SKIP)
        info.any_attribute = true;
      // A complex type with simple content holds its value's type in contentTypeDef; the last
      // branch handles simple types, which are their own value type.
      if (type->contentType == XML_SCHEMA_CONTENT_SIMPLE ||
          type->contentType == XML_SCHEMA_CONTENT_BASIC)
        info.text = KindOf(type->contentTypeDef);
    } else {
      info.text = KindOf(type);
    }
    if (info.text != IdKind::kNone) m_found = true;
    // Replaces the empty entry left by Want with the finished description.
    m_tables->m_types[type] = std::move(info);
  }

  // Gathers the child elements of a content model, however deeply groups nest: a sequence holding
  // a choice of a and b yields both as direct children. Order and occurrence do not matter here,
  // only which names may appear. The depth limit stops runaway nesting.
  void Content(const TreeItem* item, IdTables::TypeInfo* info, int depth) {
    if (!item || depth > 1000) return;
    switch (item->type) {
      case XML_SCHEMA_TYPE_PARTICLE:
      case XML_SCHEMA_TYPE_GROUP:
        Content(item->children, info, depth + 1);
        break;
      case XML_SCHEMA_TYPE_SEQUENCE:
      case XML_SCHEMA_TYPE_CHOICE:
      case XML_SCHEMA_TYPE_ALL:
        for (const TreeItem* p = item->children; p; p = p->next) Content(p, info, depth + 1);
        break;
      case XML_SCHEMA_TYPE_ELEMENT: {
        // The tag says this item is an element declaration, so the pointer may be read as one.
        const auto* decl = reinterpret_cast<const xmlSchemaElement*>(item);
        Child(decl, info);
        // Members of the substitution group can appear in the head's place under their own names
        // and types, so each gets an entry of its own.
        const auto members = m_members.find(decl);
        if (members != m_members.end())
          for (const xmlSchemaElement* member : members->second) Child(member, info);
        break;
      }
      case XML_SCHEMA_TYPE_ANY:
        if (reinterpret_cast<const xmlSchemaWildcard*>(item)->processContents !=
            XML_SCHEMAS_ANY_SKIP)
          info->any_child = true;
        break;
      default:
        break;
    }
  }
  void Child(const xmlSchemaElement* decl, IdTables::TypeInfo* info) {
    if (decl->flags & XML_SCHEMAS_ELEM_GLOBAL) Global(decl);
    // Built after Global, which leaves its own key in m_key. If a name occurs twice in one content
    // model, emplace keeps the first entry.
    IdNameKey(decl->targetNamespace, decl->name, &m_key);
    info->children.emplace(m_key, decl->subtypes);
    Want(decl->subtypes);
  }

  // Borrowed: Build owns the tables and outlives the builder.
  IdTables* m_tables;
  std::vector<const xmlSchemaType*> m_pending;
  std::vector<const xmlSchemaElement*> m_globals;
  std::unordered_map<const xmlSchemaElement*, std::vector<const xmlSchemaElement*>> m_members;
  // Scratch space shared by the methods above to spare allocations. Any call to Global, NamedType
  // or GlobalAttribute overwrites it, so it must be filled right before use.
  std::string m_key;
  bool m_found = false;
};

// Null means there is nothing to check: either no schema was given or it declares no ID, IDREF or
// IDREFS that the builder found.
std::unique_ptr<const IdTables> IdTables::Build(xmlSchemaPtr schema) {
  if (!schema) return nullptr;
  std::unique_ptr<IdTables> tables(new IdTables);
  IdTablesBuilder builder(tables.get());
  builder.Globals(schema);
  builder.Run();
  if (!builder.Found()) return nullptr;
  return std::unique_ptr<const IdTables>(tables.release());
}

const IdTables::TypeInfo* IdTables::Info(const xmlSchemaType* type) const {
  const auto it = m_types.find(type);
  return it == m_types.end() ? nullptr : &it->second;
}

const xmlSchemaType* IdTables::GlobalElement(const std::string& key) const {
  const auto it = m_elements.find(key);
  return it == m_elements.end() ? nullptr : it->second;
}

const xmlSchemaType* IdTables::GlobalType(const std::string& key) const {
  const auto it = m_named_types.find(key);
  return it == m_named_types.end() ? nullptr : it->second;
}

IdKind IdTables::GlobalAttribute(const std::string& key) const {
  const auto it = m_attributes.find(key);
  return it == m_attributes.end() ? IdKind::kNone : it->second;
}

// Finds the type named by an xsi:type value such as " p:Item ": blanks are trimmed, p is resolved
// to its namespace and Item is looked up there. Returns null when no global type has that name.
const xmlSchemaType* IdCheck::XsiType(const xmlChar* value) const {
  std::string text(Str(value));
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  text.erase(0, start);
  const std::size_t colon = text.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : text.substr(0, colon);
  const std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
  std::string uri;
  // Searched from the end, because an inner element's declaration of a prefix hides an outer one.
  for (std::size_t i = m_prefixes.size(); i-- > 0;)
    if (m_prefixes[i].first == prefix) {
      uri = m_prefixes[i].second;
      break;
    }
  std::string key;
  IdNameKey(reinterpret_cast<const xmlChar*>(uri.c_str()),
            reinterpret_cast<const xmlChar*>(local.c_str()), &key);
  return m_tables.GlobalType(key);
}

// Linear probing; returns the slot holding value or the free slot where it belongs. The table must
// not be empty, its size must be a power of two for the mask to work, and at least one slot must
// be free or the loop would not end.
std::size_t IdSet::Find(std::string_view value, std::uint64_t hash) const {
  const std::size_t mask = m_table.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_table[i];
    if (slot.number == 0) return i;
    // The tag holds the upper half of the hash and spares most comparisons of text; equal tags
    // still need the bytes compared.
    if (slot.tag != tag) continue;
    const Item& item = m_items[slot.number - 1];
    if (item.length == value.size() &&
        std::memcmp(m_arena.data() + item.offset, value.data(), value.size()) == 0)
      return i;
  }
}

void IdSet::Grow() {
  // Starts at 1024 and doubles, which keeps the size a power of two. Items and their text stay
  // where they are; only the slots are rebuilt, without comparing text since the items are already
  // distinct.
  std::vector<Slot> table(m_table.empty() ? 1024 : m_table.size() * 2);
  const std::size_t mask = table.size() - 1;
  for (std::size_t n = 0; n < m_items.size(); ++n) {
    const Item& item = m_items[n];
    const std::uint64_t hash =
        std::hash<std::string_view>()(std::string_view(m_arena.data() + item.offset, item.length));
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (table[i].number != 0) i = (i + 1) & mask;
    // Numbers start at 1 because 0 marks a free slot: item 0 is stored as 1.
    table[i] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(n + 1)};
  }
  m_table.swap(table);
}

// Returns false for a value already present and sets first to where it was given; on success first
// is left untouched. An empty value is accepted but not stored.
bool IdSet::Add(std::string_view value, long line, long column, Place* first) {
  if (value.empty()) return true;
  // Keeps the table at most half full: 512 items fit in 1024 slots, and the 513th doubles it to
  // 2048. Must run before Find, as it replaces the table that slot refers to.
  if (2 * (m_items.size() + 1) > m_table.size()) Grow();
  const std::uint64_t hash = std::hash<std::string_view>()(value);
  Slot& slot = m_table[Find(value, hash)];
  if (slot.number != 0) {
    const Item& item = m_items[slot.number - 1];
    *first = {item.line, item.column};
    return false;
  }
  // The offset is the arena's size before the text is appended below, so these steps must keep
  // their order.
  m_items.push_back({static_cast<std::uint32_t>(m_arena.size()),
                     static_cast<std::uint32_t>(value.size()), static_cast<std::int32_t>(line),
                     static_cast<std::int32_t>(column)});
  slot = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(m_items.size())};
  m_arena.append(value.data(), value.size());
  return true;
}

bool IdSet::Contains(std::string_view value) const {
  if (m_table.empty() || value.empty()) return false;
  return m_table[Find(value, std::hash<std::string_view>()(value))].number != 0;
}

// Picks a memo entry from three pointers. The shifts make the order of the arguments count, and
// the top 8 bits of the product give an index from 0 to 255, so each memo array needs 256 entries.
std::size_t IdCheck::Slot(const void* a, const void* b, const void* c) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  const auto z = reinterpret_cast<std::uintptr_t>(c);
  // Interned names are not aligned: every bit of the pointers counts.
  return static_cast<std::size_t>(((x ^ (y << 1) ^ (z << 2)) * 0x9E3779B97F4A7C15ull) >> 56);
}

// A null parent means the document's root, looked up among the global elements. Otherwise the
// parent's own children come first, and the global ones count only if its content has an open
// wildcard. Null is returned for an element with no known type.
const IdTables::TypeInfo* IdCheck::ChildInfo(const IdTables::TypeInfo* parent, const xmlChar* local,
                                             const xmlChar* uri) {
  Memo& memo = m_children[Slot(parent, local, uri)];
  // Names are compared by address, which suits libxml2's interned names; the same text at another
  // address merely misses and is looked up again. A collision overwrites the entry, so the full
  // comparison is what keeps answers right.
  if (memo.used && memo.owner == parent && memo.local == local && memo.uri == uri) return memo.info;
  IdNameKey(uri, local, &m_key);
  const xmlSchemaType* type = nullptr;
  if (!parent) {
    type = m_tables.GlobalElement(m_key);
  } else {
    const auto child = parent->children.find(m_key);
    if (child != parent->children.end())
      type = child->second;
    else if (parent->any_child)
      type = m_tables.GlobalElement(m_key);
  }
  const IdTables::TypeInfo* info = type ? m_tables.Info(type) : nullptr;
  memo = {true, parent, local, uri, info, IdKind::kNone};
  return info;
}

IdKind IdCheck::AttributeKind(const IdTables::TypeInfo* info, const xmlChar* local,
                              const xmlChar* uri) {
  Memo& memo = m_attributes[Slot(info, local, uri)];
  if (memo.used && memo.owner == info && memo.local == local && memo.uri == uri) return memo.kind;
  IdNameKey(uri, local, &m_key);
  IdKind kind = IdKind::kNone;
  const auto it = info->attributes.find(m_key);
  if (it != info->attributes.end())
    kind = it->second;
  else if (info->any_attribute)
    kind = m_tables.GlobalAttribute(m_key);
  memo = {true, info, local, uri, nullptr, kind};
  return kind;
}

// Works out the element's type, pushes its frame and checks its attributes. Returns false with
// error set at a repeated ID. Each call needs a matching End, also for elements of unknown type.
bool IdCheck::Start(const xmlChar* local, const xmlChar* uri, int nb_namespaces,
                    const xmlChar** namespaces, int nb_attributes, const xmlChar** attributes,
                    long line, long column, std::string* error) {
  // Text gathered so far belonged to an element that has children: not a simple value.
  if (!m_stack.empty()) m_stack.back().gather = false;
  // Taken before this element's declarations are added, so End can cut the list back to what the
  // parent saw.
  const std::size_t prefixes = m_prefixes.size();
  for (int i = 0; i < nb_namespaces; ++i)
    m_prefixes.emplace_back(Str(namespaces[2 * i]), Str(namespaces[2 * i + 1]));
  const IdTables::TypeInfo* info = nullptr;
  // A parent of unknown type gives its children no type either. Passing its null info on would
  // make ChildInfo treat the child as a root.
  if (m_stack.empty() || m_stack.back().info)
    info = ChildInfo(m_stack.empty() ? nullptr : m_stack.back().info, local, uri);
  static const char kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";
  for (int i = 0; i < nb_attributes; ++i) {
    // libxml2 gives five pointers per attribute: local name, prefix, namespace, value start and
    // value end. The value is not terminated, so its length is a[4] - a[3].
    const xmlChar** a = attributes + 5 * i;
    if (a[2] && std::strcmp(Str(a[2]), kXsi) == 0 && std::strcmp(Str(a[0]), "type") == 0) {
      const std::string value(Str(a[3]), static_cast<std::size_t>(a[4] - a[3]));
      // Must come after the prefixes are added, since the name may use one declared on this very
      // element. An unknown name leaves the declared type in force.
      if (const xmlSchemaType* named = XsiType(reinterpret_cast<const xmlChar*>(value.c_str())))
        info = m_tables.Info(named);
    }
  }
  // Pushed before the early returns, so that End finds a frame even where there is nothing to
  // check.
  m_stack.push_back({info, local, prefixes, false});
  if (!info) return true;
  if (info->text != IdKind::kNone) {
    m_stack.back().gather = true;
    // One buffer serves all levels, because starting a child switches its parent's gathering off.
    // What the parent had gathered is discarded here.
    m_text.clear();
  }
  if (info->attributes.empty() && !info->any_attribute) return true;
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;
    const IdKind kind = AttributeKind(info, a[0], a[2]);
    if (kind == IdKind::kNone) continue;
    if (!Value(kind, local, a[0], reinterpret_cast<const char*>(a[3]),
               static_cast<std::size_t>(a[4] - a[3]), line, column, error))
      return false;
  }
  return true;
}

// Text may arrive in several pieces, so it is only collected here; End examines the whole value.
void IdCheck::Text(const xmlChar* chars, int length) {
  if (!m_stack.empty() && m_stack.back().gather && length > 0)
    m_text.append(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
}

bool IdCheck::End(long line, long column, std::string* error) {
  if (m_stack.empty()) return true;
  const Frame frame = m_stack.back();
  m_stack.pop_back();
  m_prefixes.resize(frame.prefixes);
  // An element that had children, or whose text has no ID kind, is finished once its frame and
  // prefixes are gone.
  if (!frame.gather || !frame.info) return true;
  const std::string text = std::move(m_text);
  m_text.clear();
  // The null attribute marks the value as element content; the position reported is the one passed
  // to End.
  return Value(frame.info->text, frame.name, nullptr, text.data(), text.size(), line, column,
               error);
}

std::string IdCheck::Where(const std::string& element, const std::string& attribute) {
  return "Element '" + element + "'" + (attribute.empty() ? "" : ", attribute '" + attribute + "'");
}

// Splits the value at blanks. For kIdrefs " a1  b2 " records the references a1 and b2; for kId and
// kIdref only the first name is taken. A value of blanks alone records nothing.
bool IdCheck::Value(IdKind kind, const xmlChar* element, const xmlChar* attribute, const char* text,
                    std::size_t length, long line, long column, std::string* error) {
  std::size_t at = 0;
  while (at < length) {
    while (at < length && IsBlank(text[at])) ++at;
    std::size_t end = at;
    while (end < length && !IsBlank(text[end])) ++end;
    if (end == at) break;
    const std::size_t start = at;
    at = end;
    if (kind == IdKind::kId) {
      IdSet::Place first{0, 0};
      if (!m_ids.Add(std::string_view(text + start, end - start), line, column, &first)) {
        *error = Where(Str(element), Str(attribute)) + ": the ID '" +
                 std::string(text + start, end - start) +
                 "' is not unique: it was given first at line " + std::to_string(first.line) +
                 ", column " + std::to_string(first.column) + ".";
        return false;
      }
      return true;  // an ID is one name: whatever follows is the validator's to judge
    }
    // Only noted, since a reference may point to an ID further on. The names are copied so that
    // Finish can report them after the parser's buffers have changed.
    m_refs.push_back(
        {std::string(text + start, end - start), Str(element), Str(attribute), line, column});
    if (kind == IdKind::kIdref) return true;
  }
  return true;
}

// Call it after the last End, when all IDs are known. The references are tried in the order they
// were met, and the first that names no ID is reported with its own position; without one, the
// output arguments stay untouched.
bool IdCheck::Finish(std::string* error, long* line, long* column) {
  for (const Ref& ref : m_refs) {
    if (m_ids.Contains(ref.value)) continue;
    *error = Where(ref.element, ref.attribute) + ": the IDREF '" + ref.value +
             "' names no ID of the document.";
    *line = ref.line;
    *column = ref.column;
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace KVXML
