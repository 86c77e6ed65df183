// File: ComBase_test.cpp
// The parser objects' COM base: what QueryInterface answers, the count that deletes at zero,
// an interface declined by state, and the way back from an interface to our object.
#include <gtest/gtest.h>

#include "../../platform/xmlparser/src/kernel/ComObject.h"

namespace {

using KVXML::detail::CallScopedComBase;
using KVXML::detail::ComBase;
using KVXML::detail::ImplementationOf;

// Checks the COM base classes with three small interfaces and three classes built on them. Counted
// reports its own deletion through a flag and can decline ISecond, Scoped uses the base that does
// not count, and Foreign shares IFirst with Counted without being one. The tests compare pointers,
// result codes and the counts returned by AddRef and Release.
struct IFirst : IUnknown {
  static constexpr GUID uuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
};
struct ISecond : IUnknown {
  static constexpr GUID uuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 12}};
};
// The three identifiers differ in their last byte only (11, 12, 13), so a comparison that stopped
// early would confuse them.
struct IOther : IUnknown {
  static constexpr GUID uuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 13}};
};

class Counted final : public ComBase<Counted, IFirst, ISecond> {
 public:
  explicit Counted(bool* deleted) : m_deleted(deleted) {}
  bool OffersInterface(const IID& iid) const { return offers_second || !(iid == ISecond::uuid); }
  bool offers_second = true;

 private:
  // Private, so a test cannot delete the object directly or put it on the stack; it goes away
  // through Release.
  ~Counted() override { *m_deleted = true; }
  bool* m_deleted;
};

class Scoped final : public CallScopedComBase<Scoped, IFirst, ISecond> {};

class Foreign final : public ComBase<Foreign, IFirst> {};

TEST(ComBase, QueryInterfaceAnswersTheListedInterfacesAndIUnknownWithAReference) {
  bool deleted = false;
  auto* object = new Counted(&deleted);
  void* out = nullptr;
  ASSERT_EQ(object->QueryInterface(IUnknown::uuid, &out), S_OK);
  // Both interfaces derive from IUnknown, so a direct cast would be ambiguous. The expected
  // identity is the IUnknown of the first listed interface.
  EXPECT_EQ(out, static_cast<IUnknown*>(static_cast<IFirst*>(object)));
  ASSERT_EQ(object->QueryInterface(ISecond::uuid, &out), S_OK);
  EXPECT_EQ(out, static_cast<ISecond*>(object));
  // Starts non-null, so the null found afterwards must have been written by the failing call.
  out = &deleted;
  EXPECT_EQ(object->QueryInterface(IOther::uuid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->QueryInterface(IFirst::uuid, nullptr), E_POINTER);
  object->offers_second = false;
  EXPECT_EQ(object->QueryInterface(ISecond::uuid, &out), E_NOINTERFACE);
  EXPECT_EQ(object->QueryInterface(IUnknown::uuid, &out), S_OK);
  // One reference of the creator and three from the lookups that succeeded.
  for (ULONG left = 3; left > 0; --left) {
    EXPECT_EQ(object->Release(), left);
    EXPECT_FALSE(deleted);
  }
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(deleted);
}

TEST(ComBase, CallScopedObjectsCountNothing) {
  Scoped scoped;
  void* out = nullptr;
  ASSERT_EQ(scoped.QueryInterface(ISecond::uuid, &out), S_OK);
  EXPECT_EQ(out, static_cast<ISecond*>(&scoped));
  EXPECT_EQ(scoped.QueryInterface(IOther::uuid, &out), E_NOINTERFACE);
  // The answer stays 1 however the calls are paired, and the object's life ends with its scope.
  EXPECT_EQ(scoped.AddRef(), 1u);
  EXPECT_EQ(scoped.Release(), 1u);
  EXPECT_EQ(scoped.Release(), 1u);
}

TEST(ComBase, ImplementationOfFindsOurObjectBehindAnyOfItsInterfacesOnly) {
  bool deleted = false;
  auto* object = new Counted(&deleted);
  auto* foreign = new Foreign;
  EXPECT_EQ(ImplementationOf<Counted>(static_cast<IFirst*>(object)), object);
  EXPECT_EQ(ImplementationOf<Counted>(static_cast<ISecond*>(object)), object);
  // Foreign offers IFirst too, so the interface alone does not prove whose object is behind it.
  EXPECT_EQ(ImplementationOf<Counted>(static_cast<IFirst*>(foreign)), nullptr);
  EXPECT_EQ(ImplementationOf<Counted>(nullptr), nullptr);
  EXPECT_EQ(object->Release(), 0u);  // no reference was added by the lookups
  EXPECT_TRUE(deleted);
  foreign->Release();
}

}  // namespace
