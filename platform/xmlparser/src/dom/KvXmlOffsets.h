// File: dom/KvXmlOffsets.h
// Offsets into a large text kept in the low bits of a record. Records are made in order and the
// offsets they note never decrease, so the high part of an offset is the count of marks (every
// 2^kBits bytes) the text had passed when the record was made: the records at which it passed
// one are listed, and a text below the first mark lists none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KVXML {
namespace detail {

template <unsigned kBits = 32>
class OffsetHighParts {
 public:
  static_assert(kBits > 0 && kBits <= 32, "the low part fits 32 bits");
  static constexpr std::uint64_t kMark = std::uint64_t(1) << kBits;

  // Record `index` notes `offset`: its low part. Indices and offsets never decrease from call
  // to call.
  std::uint32_t Note(std::size_t index, std::uint64_t offset) {
    if (offset >= m_next_mark) Mark(index, offset);
    return static_cast<std::uint32_t>(offset & (kMark - 1));
  }
  // The offset that record `index` noted, from its low part.
  std::uint64_t Of(std::size_t index, std::uint32_t low) const {
    if (m_next_mark == kMark) return low;
    std::uint64_t high = 0;
    while (high < m_marks.size() && m_marks[high] <= index) ++high;
    return (high << kBits) | low;
  }

 private:
  void Mark(std::size_t index, std::uint64_t offset) {
    for (; offset >= m_next_mark; m_next_mark += kMark) m_marks.push_back(index);
  }

  std::uint64_t m_next_mark = kMark;
  std::vector<std::size_t> m_marks;  // the record at which the text passed each mark
};

}  // namespace detail
}  // namespace KVXML
