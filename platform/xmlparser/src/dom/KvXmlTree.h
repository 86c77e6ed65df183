// File: dom/KvXmlTree.h
// The compact tree behind a DOM document: node, attribute and name records in growable arrays,
// text and attribute values as UTF-8 beside them.
#pragma once

#include <kvxml/KVXML.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../KvXmlCommon.h"
#include "KvXmlOffsets.h"

namespace KVXML {
namespace detail {

// ---------------------------------------------------------------------------------------------
// Large arrays of the tree are asked to be backed by huge pages where the kernel gives them on
// request: a large document's tree then takes a fraction of the page faults. Only whole huge
// pages inside the block are advised; the advice is a hint, and failing it changes nothing.
inline void AdviseHugePages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// A growable array of plain records; realloc lets large blocks grow without copying.
template <class T>
class PodVector {
 public:
  PodVector() = default;
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;
  ~PodVector() { std::free(m_data); }

  std::size_t size() const { return m_size; }
  T* data() { return m_data; }
  const T* data() const { return m_data; }
  T& operator[](std::size_t i) { return m_data[i]; }
  const T& operator[](std::size_t i) const { return m_data[i]; }
  T* Grow(std::size_t n) {
    if (m_size + n > m_capacity) {
      std::size_t capacity = m_capacity ? m_capacity * 2 : 1024;
      while (capacity < m_size + n) capacity *= 2;
      void* p = std::realloc(m_data, capacity * sizeof(T));
      if (!p) throw std::bad_alloc();
      m_data = static_cast<T*>(p);
      m_capacity = capacity;
      AdviseHugePages(m_data, capacity * sizeof(T));
    }
    T* out = m_data + m_size;
    m_size += n;
    return out;
  }
  void Resize(std::size_t n) { m_size = n; }  // shrinking only
  void Reserve(std::size_t n) {
    if (n <= m_capacity) return;
    void* p = std::realloc(m_data, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    m_data = static_cast<T*>(p);
    m_capacity = n;
    AdviseHugePages(m_data, n * sizeof(T));
  }
  void Append(const T* items, std::size_t n) {
    if (n) std::memcpy(Grow(n), items, n * sizeof(T));
  }

 private:
  T* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// ---------------------------------------------------------------------------------------------
// The compact tree. Index 0 is the document node; 0 as a child or sibling index means none.
// Nodes are numbered in document order, so a node's first child, when it has one, is the node
// after it.
struct TreeNode {
  std::uint8_t type;       // DOMNodeType
  std::uint8_t has_child;  // 1: the next node is the first child
  // Element: the attribute count; processing instruction: the name's index. kMany: the value is
  // kept beside the records, in Tree::large_fields.
  std::uint16_t small;
  std::uint32_t parent;
  std::uint32_t next_sibling;
  union {
    std::uint32_t name;    // element: the name's index (a processing instruction's: Tree::NameOf)
    std::uint32_t length;  // text kinds: byte length
  };
  std::uint32_t first;  // element: first attribute index; text kinds: offset in the text (low)

  static constexpr std::uint16_t kMany = 0xFFFF;
};
static_assert(sizeof(TreeNode) == 20, "a node record is 20 bytes");

// An attribute's value lies in the attribute text up to the next attribute's value.
struct TreeAttr {
  std::uint32_t name;
  std::uint32_t offset;  // in the attribute text (low 32 bits)
};
static_assert(sizeof(TreeAttr) == 8, "an attribute record is 8 bytes");

struct TreeName {
  std::string qname;  // UTF-8, prefix included
  std::size_t local_offset = 0;
  std::wstring wide_local;
  std::wstring wide_qname;
};

class Tree {
 public:
  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  PodVector<TreeNode> nodes;
  PodVector<TreeAttr> attrs;
  PodVector<char> text;       // of the text kinds
  PodVector<char> attr_text;  // attribute values, one after another in attribute order
  // Text offsets are kept in 32 bits, their high parts here.
  OffsetHighParts<> node_text_high;
  OffsetHighParts<> attr_text_high;
  // The small fields of kMany or more, by node.
  std::unordered_map<std::uint32_t, std::uint32_t> large_fields;
  std::vector<TreeName> names;
  std::string path;
  FileStamp stamp;  // of the regular file the tree was read from
  std::uint32_t root = 0;
  IXMLDOMDocument* owner = nullptr;  // the document whose current tree this is, else null
  // getAttribute on an element with many attributes looks names up in an index of that
  // element's attributes, built on its first lookup (the last such element only).
  std::uint32_t indexed_element = UINT32_MAX;
  std::unordered_map<std::wstring_view, std::uint32_t> attr_index;

  // The text of a text kind's node, and of an attribute's value.
  const char* Text(std::uint32_t index) const {
    return text.data() + node_text_high.Of(index, nodes[index].first);
  }
  const char* AttrText(std::size_t index) const { return attr_text.data() + AttrOffset(index); }
  // The records end with one past the last attribute. A value is shorter than 4 GiB: the
  // low parts' difference is its length.
  std::uint32_t AttrLength(std::size_t index) const {
    return attrs[index + 1].offset - attrs[index].offset;
  }
  std::uint32_t AttrCount(std::uint32_t index) const { return SmallField(index); }
  // Of an element or a processing instruction.
  std::uint32_t NameOf(std::uint32_t index) const {
    const TreeNode& n = nodes[index];
    return n.type == NODE_ELEMENT ? n.name : SmallField(index);
  }
  void SetSmallField(std::uint32_t index, std::uint32_t value) {
    if (value < TreeNode::kMany) {
      nodes[index].small = static_cast<std::uint16_t>(value);
    } else {
      nodes[index].small = TreeNode::kMany;
      large_fields[index] = value;
    }
  }
  std::uint32_t FirstChild(std::uint32_t index) const {
    return nodes[index].has_child ? index + 1 : 0;
  }

 private:
  std::uint32_t SmallField(std::uint32_t index) const {
    const TreeNode& n = nodes[index];
    return n.small != TreeNode::kMany ? n.small : large_fields.at(index);
  }
  std::uint64_t AttrOffset(std::size_t index) const {
    return attr_text_high.Of(index, attrs[index].offset);
  }

 public:
 private:
  std::atomic<ULONG> m_refs{1};
};

inline const wchar_t* FixedName(DOMNodeType type) {
  switch (type) {
    case NODE_TEXT:
      return L"#text";
    case NODE_CDATA_SECTION:
      return L"#cdata-section";
    case NODE_COMMENT:
      return L"#comment";
    case NODE_DOCUMENT:
      return L"#document";
    default:
      return L"";
  }
}

// The tree behind a node of ours, or null for foreign objects.
Tree* TreeOfNode(IXMLDOMNode* node);

}  // namespace detail
}  // namespace KVXML
