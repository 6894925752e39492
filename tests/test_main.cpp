// main() of the GoogleTest programs. Every test starts in the C locale (on
// Windows, a thread locale of US English), with
// the locale variables of the environment saying "C" as well and the speed
// separator at '.', whatever locale the developer's shell is in; whatever a
// test changes of these is put back when it ends, so a test about a locale
// cannot leak into the tests after it (in any order, --gtest_shuffle).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "console/console.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifndef _WIN32
// The variables setlocale(..., "") and InitPlatform read.
const char* const LocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LC_NUMERIC",
                                       "LANG"};
#endif

class CLocaleForEveryTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
#ifndef _WIN32
    for (std::size_t i = 0; i < std::size(LocaleVariables); ++i) {
      const char* value = std::getenv(LocaleVariables[i]);
      saved_[i] =
          value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(LocaleVariables[i]);
    }
    setenv("LC_ALL", "C", 1);
#endif
    ToC();
  }

  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
#ifndef _WIN32
    for (std::size_t i = 0; i < std::size(LocaleVariables); ++i) {
      if (saved_[i].has_value())
        setenv(LocaleVariables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(LocaleVariables[i]);
    }
#endif
    ToC();
  }

 private:
  // A GoogleTest program never leaves the C locale on its own: this is the
  // state before every test, and the state every test leaves behind.
  static void ToC() {
    std::setlocale(LC_ALL, "C");
#ifdef _WIN32
    // Windows takes the separator from the thread's locale, which Wine sets
    // from the Unix environment it starts in (LANG=de_DE.UTF-8 gives ",").
    SetThreadLocale(
        MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
#endif
    DecimalSeparator = '.';
  }

#ifndef _WIN32
  std::optional<std::string> saved_[std::size(LocaleVariables)];
#endif
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns and deletes the listener.
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new CLocaleForEveryTest);
  return RUN_ALL_TESTS();
}
