#include "ioarea/number_forms.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::string Unsigned(std::uint32_t value) {
  char out[NumberFormMax];
  return std::string(out, FormatUnsigned(value, out));
}

std::string Signed(std::int16_t value) {
  char out[NumberFormMax];
  return std::string(out, FormatSigned(value, out));
}

std::string Version(std::uint16_t value) {
  char out[NumberFormMax];
  return std::string(out, FormatVersion(value, out));
}

std::string Speed(std::uint32_t value, char separator = '.') {
  char out[NumberFormMax];
  return std::string(out, FormatSpeed(value, separator, out));
}

TEST(NumberFormsTest, UnsignedNeverShowsASign) {
  EXPECT_EQ(Unsigned(0), "0");
  EXPECT_EQ(Unsigned(7), "7");
  EXPECT_EQ(Unsigned(1000), "1000");
  EXPECT_EQ(Unsigned(2147483648u), "2147483648");
  EXPECT_EQ(Unsigned(4294967295u), "4294967295");
}

// Every digit count, both sides of each power of ten, and a spread of values
// between, against the standard library's own decimal form.
TEST(NumberFormsTest, UnsignedAgreesWithToStringAtEveryDigitCount) {
  std::vector<std::uint32_t> values = {0, 1, 9, 4294967295u};
  for (std::uint64_t power = 10; power <= 1000000000; power *= 10) {
    values.push_back(static_cast<std::uint32_t>(power - 1));
    values.push_back(static_cast<std::uint32_t>(power));
    values.push_back(static_cast<std::uint32_t>(power + 1));
  }
  std::uint32_t x = 12345;
  for (int i = 0; i < 10000; ++i) {
    x = x * 1664525u + 1013904223u;
    values.push_back(x >> (i % 32));
  }
  for (const std::uint32_t value : values)
    ASSERT_EQ(Unsigned(value), std::to_string(value)) << value;
}

TEST(NumberFormsTest, SignedDbm) {
  EXPECT_EQ(Signed(0), "0");
  EXPECT_EQ(Signed(-75), "-75");
  EXPECT_EQ(Signed(32767), "32767");
  EXPECT_EQ(Signed(-32768), "-32768");
}

TEST(NumberFormsTest, VersionIsHighDotLowWithAFullStop) {
  EXPECT_EQ(Version(0x0104), "1.4");
  EXPECT_EQ(Version(0x000C), "0.12");
  EXPECT_EQ(Version(0xFFFF), "255.255");
  EXPECT_EQ(Version(0), "0.0");
}

TEST(NumberFormsTest, SpeedIsExactFixedPoint) {
  const struct {
    std::uint32_t Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {1, "0.001"},
      {10, "0.01"},
      {100, "0.1"},
      {500, "0.5"},
      {999, "0.999"},
      {1000, "1"},
      {1001, "1.001"},
      {1010, "1.01"},
      {1500, "1.5"},
      {123456, "123.456"},
      {4000000, "4000"},
      {2147483648u, "2147483.648"},
      {4294967000u, "4294967"},
      {4294967295u, "4294967.295"},
  };
  for (const auto& c : cases) EXPECT_EQ(Speed(c.Value), c.Text) << c.Value;
}

TEST(NumberFormsTest, SpeedUsesTheGivenSeparator) {
  EXPECT_EQ(Speed(500, ','), "0,5");
  EXPECT_EQ(Speed(3000, ','), "3");
}

// Compares the integer form with the value divided in floating point, the
// way the number is defined, over a spread of the 32-bit range. The expected
// text comes from std::to_chars, which, unlike printf, no locale can give a
// decimal comma.
TEST(NumberFormsTest, SpeedAgreesWithDivisionAcrossTheRange) {
  for (std::uint64_t v = 0; v <= 0xFFFFFFFFu; v += 9999991) {
    const auto value = static_cast<std::uint32_t>(v);
    char expected[64];
    const auto written =
        std::to_chars(expected, expected + sizeof(expected), value / 1000.0,
                      std::chars_format::fixed, 3);
    ASSERT_EQ(written.ec, std::errc());
    std::string text(expected, written.ptr);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    EXPECT_EQ(Speed(value), text) << value;
  }
}

}  // namespace
