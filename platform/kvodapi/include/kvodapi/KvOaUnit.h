// File: kvodapi/KvOaUnit.h
// The object API's length units and the user's unit preference.
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)

namespace KvOaUnit {

enum Linear : std::int32_t {
  Metre = 0,
  Centimetre = 1,
  Millimetre = 2,
  Foot = 3,
  Inch = 4,
  Yard = 5,
  Kilometre = 6,
  Mile = 7,
  Micrometre = 8,
  Mil = 9,
  Microinch = 10,
};

}  // namespace KvOaUnit

class KvOaUnitProps {
 public:
  // The user's preferred length unit (metre until set). Thread-safe.
  static KvOaUnit::Linear GetLinearUnitPref();
  static void SetLinearUnitPref(KvOaUnit::Linear unit);
};

#pragma GCC visibility pop
