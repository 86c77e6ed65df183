// File: kvutil/KvUArray.h
// A growable array whose storage comes from KvUMemory (alignment 1, the byte size of the whole
// array) and grows as a standard vector does, by half of its size.
#pragma once

#include <kvutil/KvUServices.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#pragma GCC visibility push(default)

// Slots below m_count hold constructed elements; those from there up to m_capacity are raw
// storage.
template <class T>
class KvUArray {
 public:
  KvUArray() = default;
  KvUArray(const KvUArray& other) { CopyFrom(other); }
  KvUArray& operator=(const KvUArray& other) {
    // Without this test, self-assignment would destroy the elements before copying them.
    if (this != &other) {
      Clear();
      CopyFrom(other);
    }
    return *this;
  }
  ~KvUArray() {
    // Free only returns bytes, so the elements must be destroyed first.
    Clear();
    Free();
  }

  std::size_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  T& operator[](std::size_t i) { return m_data[i]; }
  const T& operator[](std::size_t i) const { return m_data[i]; }
  // Needs a non-empty array, since the unsigned index would wrap at zero.
  T& Back() { return m_data[m_count - 1]; }
  const T& Back() const { return m_data[m_count - 1]; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_count; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_count; }

  template <class... Args>
  T& Emplace(Args&&... args) {
    if (m_count == m_capacity) Grow();
    T* slot = new (m_data + m_count) T(std::forward<Args>(args)...);
    // Counted only after construction, so a throwing constructor leaves no unbuilt element for
    // Clear to destroy.
    ++m_count;
    return *slot;
  }
  void Add(const T& value) { Emplace(value); }
  void Add(T&& value) { Emplace(std::move(value)); }
  void Pop() { m_data[--m_count].~T(); }
  void Clear() {
    while (m_count) Pop();
  }

  static constexpr std::size_t MaxCount() { return static_cast<std::size_t>(-1) / 2 / sizeof(T); }

 private:
  void Grow() {
    if (m_capacity == MaxCount()) throw std::length_error("KvUArray too long");
    // Capacities run 0, 1, 2, 3, 4, 6, 9, 13; the next line supplies the minimum step where half
    // rounds down to zero.
    std::size_t capacity = m_capacity + m_capacity / 2;
    if (capacity < m_capacity + 1) capacity = m_capacity + 1;
    if (capacity > MaxCount()) capacity = MaxCount();
    T* data = static_cast<T*>(KvUMemory::Alloc(capacity * sizeof(T), 1));
    for (std::size_t i = 0; i < m_count; ++i) {
      new (data + i) T(std::move(m_data[i]));
      m_data[i].~T();
    }
    // Must precede the new capacity, because Dealloc needs the old block's byte size.
    Free();
    m_data = data;
    m_capacity = capacity;
  }
  void Free() {
    if (m_data) KvUMemory::Dealloc(m_data, m_capacity * sizeof(T), 1);
    m_data = nullptr;
    m_capacity = 0;
  }
  // Appends, so callers start with an empty array.
  void CopyFrom(const KvUArray& other) {
    for (const T& value : other) Emplace(value);
  }

  T* m_data = nullptr;
  std::size_t m_count = 0;
  std::size_t m_capacity = 0;
};

#pragma GCC visibility pop
