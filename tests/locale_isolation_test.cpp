// The test programs' main() puts every test in the C locale and takes back
// whatever a test leaves behind. One test here leaves a German locale on
// purpose; the other checks the state a test starts in, which must hold
// whichever of the two runs first (--gtest_shuffle) and whatever locale the
// shell that started the program is in.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "ioarea/platform.h"

namespace {

std::string Formatted(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

TEST(LocaleIsolationTest, EveryTestStartsInTheCLocale) {
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  EXPECT_EQ(Formatted(0.5), "0.5");
  EXPECT_EQ(DecimalSeparator, '.');
#ifndef _WIN32
  // The console takes its locale from these when it starts.
  ASSERT_NE(std::getenv("LC_ALL"), nullptr);
  EXPECT_STREQ(std::getenv("LC_ALL"), "C");
  InitPlatform();
  EXPECT_EQ(ReadDecimalSeparator(), '.');
#endif
}

#ifndef _WIN32
TEST(LocaleIsolationTest, ATestMayLeaveAGermanLocaleBehind) {
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
      << "German locale missing";
  DecimalSeparator = ',';
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(Formatted(0.5), "0,5");
}
#endif

}  // namespace
