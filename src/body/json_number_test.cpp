/*
 * Checks AppendJsonNumber and ParseJsonNumber against fixed tables and against the C library,
 * which serves as an independent judge. For writing, each finite non-zero random double must read
 * back exactly through strtod, and the digit count that CheckShape takes from the text must equal
 * the fewest that ShortestDigits finds. For reading, random long decimals must give the same bits
 * as strtod. The generators have fixed seeds, so a failure can be repeated.
 */
#include "body/internal/json_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace yorv {
namespace {

std::string Format(double d) {
  std::string out;
  AppendJsonNumber(out, d);
  return out;
}

TEST(JsonNumber, WritesTheAgreedForms) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so that literal is already
  // 9007199254740992 before the writer sees it.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {4711, "4711"},
      {2.50, "2.5"},
      {1.0, "1"},
      {-123.456, "-123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Format(d), want) << want;
}

// The fewest significant digits that read back as d, found with printf and
// strtod rather than with the writer's own machinery.
int ShortestDigits(double d) {
  char buf[64];
  for (int p = 1; p <= 17; ++p) {
    // One digit stands before the point, so precision p - 1 prints p digits. For 2.5, p = 1 gives
    // 2e+00, which reads back as 2, and p = 2 gives 2.5e+00, so the answer is 2.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, d);
    if (std::strtod(buf, nullptr) == d) return p;
  }
  return 17;
}

// Checks the text's shape and returns its count of significant digits.
int CheckShape(const std::string& s, double d) {
  const bool exp_form = std::fabs(d) < 1e-6 || std::fabs(d) >= 1e21;
  size_t i = s[0] == '-' ? 1 : 0;
  // EXPECT and not ASSERT in this function, since a failed ASSERT returns without a value and so
  // needs a void function.
  EXPECT_EQ(i == 1, std::signbit(d)) << s;
  const size_t e = s.find('e');
  EXPECT_EQ(e != std::string::npos, exp_form) << s;
  std::string mantissa = s.substr(i, e == std::string::npos ? std::string::npos : e - i);
  if (exp_form) {
    // d[.ddd]e±N with no leading zero in N
    EXPECT_TRUE(s[e + 1] == '+' || s[e + 1] == '-') << s;
    EXPECT_NE(s[e + 2], '0') << s;
    EXPECT_NE(mantissa[0], '0') << s;
    if (mantissa.size() > 1) {
      EXPECT_EQ(mantissa[1], '.') << s;
    }
  }
  if (mantissa.find('.') != std::string::npos) {
    EXPECT_NE(mantissa.back(), '0') << s;
  }
  EXPECT_FALSE(mantissa.size() > 1 && mantissa[0] == '0' && mantissa[1] != '.') << s;
  // Significant digits: strip the point, leading zeros, and for plain
  // integers the trailing zeros that only place the point.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  // 12345678901234567000 counts as 17 digits this way, and 0.0000125 as 3, from 125.
  if (mantissa.find('.') == std::string::npos) digits.erase(digits.find_last_not_of('0') + 1);
  return static_cast<int>(digits.size());
}

TEST(JsonNumber, RandomDoublesReadBackWithFewestDigits) {
  std::mt19937_64 rng(20240815);
  std::uniform_real_distribution<double> small(-1e6, 1e6);
  for (int n = 0; n < 200000; ++n) {
    double d;
    switch (n % 3) {
      case 0:
        d = std::bit_cast<double>(rng());
        break;  // any exponent
      case 1:
        d = small(rng);
        break;
      default:
        d = std::round(small(rng) * 100) / 100;
        break;  // short decimals
    }
    // Random bits can form infinity or NaN, which are written as null. Zero has no significant
    // digit for CheckShape to count, while ShortestDigits would say 1.
    if (!std::isfinite(d) || d == 0) continue;
    const std::string s = Format(d);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    ASSERT_EQ(CheckShape(s, d), ShortestDigits(d)) << s;
  }
}

TEST(JsonNumber, ReadsWithRangeRules) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // Out of range by length alone, with no exponent: the reader must tell 1e400 from 1e-401 by
  // where the first non-zero digit stands. Both strings must outlive the table, which holds their
  // c_str().
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const Case cases[] = {
      {"4711", true, 4711},
      {"-0", true, -0.0},
      {"2.50", true, 2.5},
      {"12345678901234567890", true, 12345678901234567890.0},
      {"2.4703282292062328e-324", true, 5e-324},
      {"1.7976931348623158e308", true, 1.7976931348623157e308},
      {"1.7976931348623159e308", false, 0},
      {"1e400", false, 0},
      {"-1E+400", false, 0},
      {huge.c_str(), false, 0},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {tiny.c_str(), true, 0.0},
      {"0e999999", true, 0.0},
  };
  for (const Case& c : cases) {
    std::optional<double> got = ParseJsonNumber(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.want) << c.text;
    // 0.0 == -0.0 is true, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.text;
  }
}

TEST(JsonNumber, ReadingRoundsCorrectly) {
  // glibc's strtod is correctly rounded; long mantissas are where a fast
  // reader goes wrong.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 100000; ++n) {
    std::string text = std::to_string(1 + rng() % 9);
    // With the leading digit, which is never 0 because JSON forbids that, the mantissa has 16 to
    // 27 digits.
    const int len = 15 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) text += static_cast<char>('0' + rng() % 10);
    // The cast comes before the subtraction: in unsigned arithmetic 5 - 320 would wrap to a huge
    // value instead of giving -315.
    text += "e" + std::to_string(static_cast<int>(rng() % 600) - 320);
    std::optional<double> got = ParseJsonNumber(text);
    const double want = std::strtod(text.c_str(), nullptr);
    if (std::isinf(want)) {
      EXPECT_FALSE(got) << text;
    } else {
      ASSERT_TRUE(got) << text;
      ASSERT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want)) << text;
    }
  }
}

}  // namespace
}  // namespace yorv
