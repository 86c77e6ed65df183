// File: xslt/KvXmlAllocation.h
// The count of the memory a transformation allocates through libxml2, against its limit.
#pragma once

#include <algorithm>
#include <cstddef>

#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

// The memory a transformation allocates through libxml2 (its result tree, variables and
// strings) is counted while it is applied, on its own thread, against its limit. Past it the
// transformation is stopped at its next instruction and the limit is named. Only a large
// allocation (a string or buffer that would take the count past the limit) is refused outright:
// libxslt does not survive a failed small allocation everywhere, while the large ones it asks
// for are the strings and buffers whose failure it checks. Other threads, and the same thread
// outside a transformation, only pay one thread-local test.
struct AllocationBudget {
  long long used = 0;
  long long limit = 0;
  bool exceeded = false;

  bool Take(std::size_t bytes) {
    if (used + static_cast<long long>(bytes) <= limit) return true;
    exceeded = true;
    return bytes < kTransformRefusableBytes;
  }
};

// The budget counting the calling thread's allocations; null when none does.
inline thread_local AllocationBudget* t_allocation = nullptr;

// Counts the calling thread's libxml2 allocations against `limit` bytes while it lives.
class AllocationScope {
 public:
  explicit AllocationScope(unsigned long long limit) : m_previous(t_allocation) {
    if (limit == 0) return;
    m_budget.limit = static_cast<long long>(std::min<unsigned long long>(limit, 1ull << 62));
    m_budget.used = 0;
    t_allocation = &m_budget;
  }
  ~AllocationScope() { t_allocation = m_previous; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
  bool Exceeded() const { return m_budget.exceeded; }
  long long Used() const { return m_budget.used; }

 private:
  AllocationBudget m_budget;
  AllocationBudget* m_previous;
};

}  // namespace detail
}  // namespace KVXML
