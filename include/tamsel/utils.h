// Small text helpers shared by the feature-hash schema and its tests.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tamsel {

// Decimal text of `num` left-filled with '0' to exactly `code_digits`
// characters: the bucket code that follows the slot id in a feature hash.
template <typename T>
std::string num2str_code(T num, int32_t code_digits) {
  std::string text = std::to_string(num);
  const int64_t length = static_cast<int64_t>(text.size());
  if (length > code_digits) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    throw "num str shouldn't has larget length than `code_digits`.";
  }
  text.insert(0, static_cast<size_t>(code_digits - length), '0');
  return text;
}

// Number of characters of the decimal text of `num`, a minus sign included.
inline int32_t DecimalWidth(int64_t num) {
  int32_t width = num < 0 ? 2 : 1;
  uint64_t magnitude = num < 0 ? 0 - static_cast<uint64_t>(num) : num;
  for (; magnitude >= 10; magnitude /= 10) ++width;
  return width;
}

// "00" to "99", for writing decimal digits two at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// The most characters WriteFixedText writes: "-", 39 integer digits of the
// largest float, ".", six digits, and a spare character.
constexpr size_t kFixedTextCapacity = 48;

// Writes `val` widened to double as printf "%f" writes it to `out`, which has
// room for kFixedTextCapacity characters, and returns the end of the text:
// fixed notation, six digits after the point, ties rounded to even, "-" for
// every negative value and for -0. A float has 24 significant bits, so the
// rounding is done exactly in integers, from the float's own bits; values of
// 2^40 and more, infinities and NaN go through fmt, which writes them as
// printf does in the classic locale whatever LC_NUMERIC the host has set.
inline char* WriteFixedText(char* out, float val) {
  uint32_t bits = 0;
  std::memcpy(&bits, &val, sizeof bits);
  const uint32_t biased_exponent = (bits >> 23) & 0xFF;
  if (biased_exponent > 126 + 40) {  // 2^40 and more, infinities, NaN
    return fmt::format_to_n(out, kFixedTextCapacity, "{:f}",
                            static_cast<double>(val))
        .out;
  }
  // |val| = mantissa * 2^-shift, mantissa < 2^24.
  uint64_t mantissa = bits & 0x7FFFFF;
  int shift = 149;  // subnormal
  if (biased_exponent != 0) {
    mantissa |= uint64_t{1} << 23;
    shift = 150 - static_cast<int>(biased_exponent);
  }
  uint64_t millionths = 0;
  if (shift <= 0) {
    millionths = (mantissa << -shift) * 1000000u;
  } else if (shift < 64) {
    const uint64_t scaled = mantissa * 1000000u;  // < 2^44
    millionths = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
  }
  char digits[24];
  char* end = digits + sizeof digits;
  char* begin = end;
  auto fraction_digits = static_cast<uint32_t>(millionths % 1000000u);
  for (int i = 0; i < 3; ++i, fraction_digits /= 100) {
    begin -= 2;
    std::memcpy(begin, kDigitPairs + 2 * (fraction_digits % 100), 2);
  }
  *--begin = '.';
  uint64_t integer = millionths / 1000000u;
  for (; integer >= 10; integer /= 100) {
    begin -= 2;
    std::memcpy(begin, kDigitPairs + 2 * (integer % 100), 2);
  }
  // The first digit of an odd count of digits, or the 0 of a value below 1.
  if (integer != 0 || begin == end - 7) {
    *--begin = static_cast<char>('0' + integer);
  }
  if ((bits >> 31) != 0) *--begin = '-';
  const auto length = static_cast<size_t>(end - begin);
  std::memcpy(out, begin, length);
  return out + length;
}

// Appends `val` as WriteFixedText writes it.
inline void AppendFixedText(std::string* out, float val) {
  char buffer[kFixedTextCapacity];
  out->append(buffer,
              static_cast<size_t>(WriteFixedText(buffer, val) - buffer));
}

// `val` as printf "%f" writes it, as a string of its own.
inline std::string FixedText(float val) {
  std::string text;
  AppendFixedText(&text, val);
  return text;
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// written as \xHH: exception messages quote schema text, and Python can only
// read a message that is valid UTF-8.
inline std::string Utf8Escaped(const std::string& text) {
  const auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const auto continuation = [&](size_t i, unsigned low = 0x80,
                                unsigned high = 0xBF) {
    return byte(i) >= low && byte(i) <= high && i < text.size();
  };
  std::string escaped;
  escaped.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = continuation(i + 1) ? 2 : 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2) &&
                       continuation(i + 3)
                   ? 4
                   : 0;
    }
    if (length == 0) {
      static const char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[lead >> 4];
      escaped += kHex[lead & 0xF];
      ++i;
    } else {
      escaped.append(text, i, length);
      i += length;
    }
  }
  return escaped;
}

// std::stol and std::stoi as the GNU standard library defines them: strtol
// in base 10 (leading spaces and a sign allowed, the rest after the digits
// ignored), std::invalid_argument when no digit is read and
// std::out_of_range when the number does not fit, each with the text "stol"
// or "stoi". Other standard libraries word those texts otherwise, and the
// texts reach Python.
inline long TextToLong(const std::string& text, const char* name = "stol") {
  const char* begin = text.c_str();
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  const int error = errno;
  if (error == 0) errno = saved_errno;
  if (end == begin) throw std::invalid_argument(name);
  if (error == ERANGE) throw std::out_of_range(name);
  return value;
}

inline int TextToInt(const std::string& text) {
  const long value = TextToLong(text, "stoi");
  if (value < INT_MIN || value > INT_MAX) throw std::out_of_range("stoi");
  return static_cast<int>(value);
}

}  // namespace tamsel
