/*
 * Writes decimal text into a caller's buffer with no terminating zero and returns the length.
 * FormatUnsigned first counts the digits, then fills the buffer from the end, taking two digits at
 * a time from DigitPairs. The other three forms are built from FormatUnsigned calls at advancing
 * offsets and add up the lengths those calls return.
 */
#include "ioarea/number_forms.h"

namespace {

// "00" to "99": two digits per division.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576"
    "777879"
    "8081828384858687888990919293949596979899";

// Each division by 100 accounts for two digits, and the rest is one or two digits. For 12345:
// 12345 becomes 123 (n=3), then 1 (n=5); 1 is below 10, so the count is 5.
std::size_t DigitCount(std::uint32_t value) {
  std::size_t n = 1;
  while (value >= 100) {
    value /= 100;
    n += 2;
  }
  return value >= 10 ? n + 1 : n;
}

}  // namespace

std::size_t FormatUnsigned(std::uint32_t value, char* out) {
  const std::size_t n = DigitCount(value);
  char* end = out + n;
  while (value >= 100) {
    // Twice the low two digits is where their pair starts in DigitPairs: 47 gives index 94, which
    // holds "47".
    const std::size_t pair = std::size_t{value % 100} * 2;
    value /= 100;
    *--end = DigitPairs[pair + 1];
    *--end = DigitPairs[pair];
  }
  if (value >= 10) {
    const std::size_t pair = std::size_t{value} * 2;
    *--end = DigitPairs[pair + 1];
    *--end = DigitPairs[pair];
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return n;
}

std::size_t FormatSigned(std::int16_t value, char* out) {
  if (value >= 0) return FormatUnsigned(static_cast<std::uint32_t>(value), out);
  out[0] = '-';
  const auto magnitude =
      static_cast<std::uint32_t>(-static_cast<std::int32_t>(value));
  return 1 + FormatUnsigned(magnitude, out + 1);
}

std::size_t FormatVersion(std::uint16_t value, char* out) {
  // The high byte comes before the full stop and the low byte after it: 0x0104 gives 1 and 4, so
  // "1.4".
  std::size_t n = FormatUnsigned(static_cast<std::uint32_t>(value >> 8), out);
  out[n++] = '.';
  return n + FormatUnsigned(static_cast<std::uint32_t>(value & 0xFFu), out + n);
}

std::size_t FormatSpeed(std::uint32_t value, char separator, char* out) {
  std::size_t n = FormatUnsigned(value / 1000, out);
  std::uint32_t remainder = value % 1000;
  if (remainder == 0) return n;
  out[n++] = separator;
  // The remainder is always below 1000, so it is written as three digits with leading zeros: 10
  // gives "010", and trimming trailing zeros leaves "01", so the result is "0.01".
  const char digits[3] = {static_cast<char>('0' + remainder / 100),
                          static_cast<char>('0' + remainder / 10 % 10),
                          static_cast<char>('0' + remainder % 10)};
  // The trimming loop stops before running out of digits, because a zero remainder has already
  // returned.
  std::size_t kept = 3;
  while (digits[kept - 1] == '0') --kept;
  for (std::size_t i = 0; i < kept; ++i) out[n++] = digits[i];
  return n;
}
