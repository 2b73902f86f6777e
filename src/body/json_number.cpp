#include "body/internal/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace yorv {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of the first significant digit of a JSON number, e.g. 2
// for 123 and -3 for 0.00123; 0 for zero. Only its sign matters here, so the
// exponent saturates.
int64_t DecimalMagnitude(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t int_digits = 0;
  int64_t first = -1;  // index of the first non-zero digit among all digits
  int64_t index = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++index, ++int_digits) {
    if (first < 0 && text[i] != '0') first = index;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++index) {
      if (first < 0 && text[i] != '0') first = index;
    }
  }
  if (first < 0) return 0;
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (exp < 1'000'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return int_digits - 1 - first + exp;
}

}  // namespace

std::optional<double> ParseJsonNumber(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars reports both ends of the range alike.
  if (DecimalMagnitude(text) >= 0) return std::nullopt;
  return !text.empty() && text[0] == '-' ? -0.0 : 0.0;
}

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // never parsed; keep the output JSON all the same
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The scientific form gives the shortest round-trip digits: d[.ddd]e±XX.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool neg = mantissa.front() == '-';
  if (neg) mantissa.remove_prefix(1);
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;

  const double mag = std::fabs(d);
  if (neg) out += '-';
  if (mag < 1e-6 || mag >= 1e21) {
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
    out.append(ebuf, er.ptr);
    return;
  }

  // Lay the digits out around the decimal point.
  char digit_buf[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buf[n++] = c;
  }
  const std::string_view digits(digit_buf, n);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
}

}  // namespace yorv
