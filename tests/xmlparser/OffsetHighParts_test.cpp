// File: OffsetHighParts_test.cpp
// Offsets kept in their low bits: every record gives back the offset it noted, below the first
// mark, across one, across several at once, and with records that note the same offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "../../platform/xmlparser/src/dom/KvXmlOffsets.h"

namespace {

using Notes = std::vector<std::pair<std::size_t, std::uint64_t>>;  // record, offset

struct Case {
  const char* what;
  Notes notes;
};

TEST(OffsetHighParts, EveryRecordGivesBackTheOffsetItNoted) {
  // A mark every 16 bytes.
  const Case cases[] = {
      {"below the first mark", {{0, 0}, {1, 3}, {2, 15}}},
      {"at and past one mark", {{0, 2}, {1, 16}, {2, 17}, {3, 31}}},
      {"several marks at one record", {{0, 1}, {1, 70}, {2, 71}, {5, 200}}},
      {"the same offset again, records skipped", {{0, 15}, {4, 15}, {9, 16}, {10, 16}, {12, 48}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KVXML::detail::OffsetHighParts<4> parts;
    std::vector<std::uint32_t> lows;
    for (const auto& [record, offset] : c.notes) {
      lows.push_back(parts.Note(record, offset));
      EXPECT_LT(lows.back(), 16u);
    }
    for (std::size_t i = 0; i < c.notes.size(); ++i)
      EXPECT_EQ(parts.Of(c.notes[i].first, lows[i]), c.notes[i].second)
          << "record " << c.notes[i].first;
  }
}

TEST(OffsetHighParts, ThirtyTwoBitLowPartsBelowAndPastFourGiB) {
  KVXML::detail::OffsetHighParts<> parts;
  const std::uint64_t four = std::uint64_t(1) << 32;
  const Notes notes = {{0, 7}, {1, four - 1}, {2, four}, {3, four + 9}, {4, 3 * four + 1}};
  std::vector<std::uint32_t> lows;
  for (const auto& [record, offset] : notes) lows.push_back(parts.Note(record, offset));
  for (std::size_t i = 0; i < notes.size(); ++i)
    EXPECT_EQ(parts.Of(notes[i].first, lows[i]), notes[i].second) << "record " << notes[i].first;
}

}  // namespace
