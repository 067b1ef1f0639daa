#pragma once
// Numbers as label texts: a column read as numbers that turns out to hold
// text keeps its earlier numbers as labels, and messages show values the
// same way.
#include <string>

namespace norvale {

// The text of a number read before its column turned into a string column:
// shortest round-trip digits in positional notation, no fractional part when
// integral ("1", "2.5", "0.0000001", "-0", "NaN", "inf", "-inf").
std::string number_label(double value);

}  // namespace norvale
