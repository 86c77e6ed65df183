// File: kernel/ComObject.h
// The one base of the parser's COM objects: QueryInterface from the list of interfaces, the
// reference count, and the way from an interface back to the object behind it.
#pragma once

#include <kvcom/KvCom.h>

#include <atomic>
#include <new>
#include <type_traits>

namespace KVXML {
namespace detail {

// How a parser object answers for itself:
// - QueryInterface answers IUnknown (through the first interface listed) and each interface
//   listed, with a reference added; E_NOINTERFACE for any other, or for one that the object's
//   `bool OffersInterface(const IID&) const` (optional; every listed one by default) declines
//   in its present state. A listed interface also answers for the interface it extends when
//   ParentInterface names it; an object whose part offers another interface (an InnerComBase
//   member) hands it out from `void* InnerInterface(const IID&)` (optional; none by default).
// - ComBase counts references (thread-safe); the last Release deletes the object, whose
//   destructor may be private (it is virtual here).
// - ThreadOwnedComBase counts as ComBase without atomics, for objects made by the million that
//   one thread owns at a time (the DOM's node wrappers).
// - InnerComBase is a part of another object: its IUnknown is its owner's.
// - CallScopedComBase is for an object that lives as long as one call on the stack (the SAX
//   parse's locator and attributes): AddRef and Release do nothing and answer 1; the callee
//   may use it only during the call.
// - ImplementationOf<Self>(unknown) is the one way from an interface to our object behind it
//   (a source, a schema cache): null for any other object; no reference is added, so the caller
//   uses it only while it holds `unknown`.
// The validator of kvuxml, an exported class whose AddRef and Release do nothing and answer 0
// (its owner deletes it), answers its two handler interfaces the same way without this base.
// The interface that `Interface` extends, when QueryInterface should answer for it too;
// specialised next to the interfaces' users (IUnknown: none).
template <class Interface>
struct ParentInterface {
  using Type = IUnknown;
};

template <class Self, class... Interfaces>
class ComInterfaces : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a COM object offers at least one interface");

 public:
  // The base answers every listed interface; an object hides this to decline some by state.
  bool OffersInterface(const IID&) const { return true; }
  // No part of the object offers an interface of its own; an object hides this to hand one out.
  void* InnerInterface(const IID&) { return nullptr; }

 protected:
  ComInterfaces() = default;
  ~ComInterfaces() = default;
  ComInterfaces(const ComInterfaces&) = delete;
  ComInterfaces& operator=(const ComInterfaces&) = delete;

  // The listed interface `iid` names, or IUnknown; null when none or declined.
  void* Find(const IID& iid) {
    Self* self = static_cast<Self*>(this);
    void* found = nullptr;
    if (iid == KV_UUIDOF(IUnknown)) found = static_cast<IUnknown*>(static_cast<First*>(self));
    (void)((found || (found = Match<Interfaces>(iid, static_cast<Interfaces*>(self)))) || ...);
    if (found && !(iid == KV_UUIDOF(IUnknown)) && !self->OffersInterface(iid)) return nullptr;
    return found ? found : self->InnerInterface(iid);
  }

 private:
  // `object` as the interface `iid` names: `Interface` or one it extends; null when neither.
  template <class Interface>
  static void* Match(const IID& iid, Interface* object) {
    if (iid == KV_UUIDOF(Interface)) return object;
    using Parent = typename ParentInterface<Interface>::Type;
    if constexpr (std::is_same_v<Parent, IUnknown>) {
      return nullptr;
    } else {
      return Match<Parent>(iid, static_cast<Parent*>(object));
    }
  }

  template <class T, class...>
  struct Front {
    using Type = T;
  };
  using First = typename Front<Interfaces...>::Type;
};

// The two reference counts: shared between threads, or owned by one thread at a time.
struct AtomicCount {
  ULONG Up() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Down() { return m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  std::atomic<ULONG> m_refs{1};  // the creator's reference
};
struct PlainCount {
  ULONG Up() { return ++m_refs; }
  ULONG Down() { return --m_refs; }
  ULONG m_refs = 1;  // the creator's reference
};

template <class Count, class Self, class... Interfaces>
class CountedComBase : public ComInterfaces<Self, Interfaces...> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = this->Find(iid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return m_count.Up(); }
  ULONG Release() override {
    const ULONG left = m_count.Down();
    if (left == 0) delete this;
    return left;
  }

 protected:
  CountedComBase() = default;
  virtual ~CountedComBase() = default;

 private:
  Count m_count;
};

template <class Self, class... Interfaces>
using ComBase = CountedComBase<AtomicCount, Self, Interfaces...>;
template <class Self, class... Interfaces>
using ThreadOwnedComBase = CountedComBase<PlainCount, Self, Interfaces...>;

template <class... Interfaces>
class InnerComBase : public Interfaces... {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return m_owner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return m_owner->AddRef(); }
  ULONG Release() override { return m_owner->Release(); }

 protected:
  explicit InnerComBase(IUnknown* owner) : m_owner(owner) {}
  ~InnerComBase() = default;
  InnerComBase(const InnerComBase&) = delete;
  InnerComBase& operator=(const InnerComBase&) = delete;

 private:
  IUnknown* m_owner;
};

template <class Self, class... Interfaces>
class CallScopedComBase : public ComInterfaces<Self, Interfaces...> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = this->Find(iid);
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 protected:
  CallScopedComBase() = default;
  ~CallScopedComBase() = default;
};

// A new `Self` asked for `iid`, the creator's reference given up: the object lives on with the
// reference in *out, or is deleted when it does not offer `iid`.
template <class Self>
HRESULT CreateInstance(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* object = new (std::nothrow) Self;
  if (!object) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// Our object of class `Self` behind `unknown`, without a reference; null for any other object.
template <class Self>
Self* ImplementationOf(IUnknown* unknown) {
  return unknown ? dynamic_cast<Self*>(unknown) : nullptr;
}

}  // namespace detail
}  // namespace KVXML
