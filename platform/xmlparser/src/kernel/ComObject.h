// File: kernel/ComObject.h
// The one base of the parser's COM objects: QueryInterface from the list of interfaces, the
// reference count, and the way from an interface back to the object behind it.
#pragma once

#include <kvcom/KvCom.h>

#include <atomic>
#include <new>

namespace KVXML {
namespace detail {

// How a parser object answers for itself:
// - QueryInterface answers IUnknown (through the first interface listed) and each interface
//   listed, with a reference added; E_NOINTERFACE for any other, or for one that the object's
//   `bool OffersInterface(const IID&) const` (optional; every listed one by default) declines
//   in its present state.
// - ComBase counts references (thread-safe); the last Release deletes the object, whose
//   destructor may be private (it is virtual here).
// - CallScopedComBase is for an object that lives as long as one call on the stack (the SAX
//   parse's locator and attributes): AddRef and Release do nothing and answer 1; the callee
//   may use it only during the call.
// - ImplementationOf<Self>(unknown) is the one way from an interface to our object behind it
//   (a source, a schema cache): null for any other object; no reference is added, so the caller
//   uses it only while it holds `unknown`.
// The validator of kvuxml, an exported class whose AddRef and Release do nothing and answer 0
// (its owner deletes it), answers its two handler interfaces the same way without this base.
template <class Self, class... Interfaces>
class ComInterfaces : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a COM object offers at least one interface");

 public:
  // The base answers every listed interface; an object hides this to decline some by state.
  bool OffersInterface(const IID&) const { return true; }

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
    (void)((found ||
            (iid == KV_UUIDOF(Interfaces) && (found = static_cast<Interfaces*>(self), true))) ||
           ...);
    if (found && !(iid == KV_UUIDOF(IUnknown)) && !self->OffersInterface(iid)) return nullptr;
    return found;
  }

 private:
  template <class T, class...>
  struct Front {
    using Type = T;
  };
  using First = typename Front<Interfaces...>::Type;
};

template <class Self, class... Interfaces>
class ComBase : public ComInterfaces<Self, Interfaces...> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = this->Find(iid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComBase() = default;
  virtual ~ComBase() = default;

 private:
  std::atomic<ULONG> m_refs{1};  // the creator's reference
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
