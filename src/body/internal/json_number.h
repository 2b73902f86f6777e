// JSON numbers as double-precision values: reading with correct rounding and
// writing in the shortest form that reads back the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yorv {

// Reads text in JSON number syntax, rounded to the nearest double. A value
// too small for a double becomes a zero of its sign; a value too large gives
// nullopt.
std::optional<double> ParseJsonNumber(std::string_view text);

// Appends the shortest decimal that reads back as `d`: plain digits when
// 1e-6 <= |d| < 1e21 (and for zero, written 0 or -0), otherwise exponent form
// such as 1e-7 or 1.5e+21. Infinity and NaN, which JSON cannot hold, are
// written as null.
void AppendJsonNumber(std::string& out, double d);

}  // namespace yorv
