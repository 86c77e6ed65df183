// File: KvUArray_test.cpp
// The growable array: growth keeps elements intact, copies are deep, non-trivial elements are
// constructed and destroyed exactly once.
#include <gtest/gtest.h>
#include <kvutil/KvUArray.h>

#include <memory>
#include <string>

namespace {

// Counts live instances, so that a missed or doubled destructor shows.
struct Tracked {
  // Each constructor adds one and the destructor takes one off, so the tests can compare this with
  // the number of elements held.
  static int live;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& other) : text(other.text) { ++live; }
  // A moved-from object still counts until it is destroyed. Declaring this constructor also
  // deletes implicit assignment, so the array must construct elements, not assign them.
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
  ~Tracked() { --live; }
};
int Tracked::live = 0;

}  // namespace

TEST(KvUArray, GrowthKeepsElements) {
  {
    KvUArray<Tracked> array;
    EXPECT_TRUE(array.IsEmpty());
    for (int i = 0; i < 1000; ++i) array.Emplace("element " + std::to_string(i));
    // A higher count would mean that growth left moved-from elements undestroyed in old storage.
    EXPECT_EQ(Tracked::live, 1000);
    ASSERT_EQ(array.GetCount(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(array[i].text, "element " + std::to_string(i));
    EXPECT_EQ(array.Back().text, "element 999");
    array.Pop();
    EXPECT_EQ(Tracked::live, 999);
    EXPECT_EQ(array.Back().text, "element 998");
  }
  // The inner block has ended, so the array's destructor has already run.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(KvUArray, CopiesAreDeep) {
  {
    KvUArray<Tracked> array;
    array.Emplace("a");
    array.Emplace("b");
    KvUArray<Tracked> copy(array);
    copy[0].text = "changed";
    EXPECT_EQ(array[0].text, "a");
    KvUArray<Tracked> assigned;
    // Assignment must destroy this element, or the count of 6 below would be 7.
    assigned.Emplace("old");
    assigned = array;
    ASSERT_EQ(assigned.GetCount(), 2u);
    EXPECT_EQ(assigned[1].text, "b");
    assigned = assigned;  // self-assignment keeps the elements
    EXPECT_EQ(assigned.GetCount(), 2u);
    // Two elements each in array, copy and assigned; clearing array then leaves 4.
    EXPECT_EQ(Tracked::live, 6);
    array.Clear();
    EXPECT_TRUE(array.IsEmpty());
    EXPECT_EQ(Tracked::live, 4);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(KvUArray, MoveOnlyElements) {
  // unique_ptr cannot be copied, so growth has to move elements.
  KvUArray<std::unique_ptr<int>> array;
  for (int i = 0; i < 10; ++i) array.Add(std::make_unique<int>(i));
  int sum = 0;
  for (const auto& p : array) sum += *p;
  EXPECT_EQ(sum, 45);
}
