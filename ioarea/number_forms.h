// The number forms of the statistics report and of quillostat. Each writes
// its digits into `out` with no terminating zero and returns how many it
// wrote. Plain integer arithmetic: no locale machinery, no floating point,
// exact for every value.
#ifndef QUILLOU_IOAREA_NUMBER_FORMS_H_
#define QUILLOU_IOAREA_NUMBER_FORMS_H_

#include <cstddef>
#include <cstdint>

// Room for any of the forms below.
constexpr std::size_t NumberFormMax = 24;

// Decimal digits, no sign, no leading zeros or grouping: 0, 4294967295.
std::size_t FormatUnsigned(std::uint32_t value, char* out);

// As FormatUnsigned, with a leading '-' for negative values: -75.
std::size_t FormatSigned(std::int16_t value, char* out);

// High byte "." low byte, always with a full stop: 0x0104 -> "1.4".
std::size_t FormatVersion(std::uint16_t value, char* out);

// value / 1000 in fixed point: the whole part, then only for a non-zero
// remainder the separator and the remainder without trailing zeros.
// 0 -> "0", 1 -> "0.001", 500 -> "0.5", 4294967295 -> "4294967.295".
std::size_t FormatSpeed(std::uint32_t value, char separator, char* out);

#endif  // QUILLOU_IOAREA_NUMBER_FORMS_H_
