#include "sim/left_over.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ioarea/io_area.h"

namespace sim {
namespace {

TEST(OwnerMutexNameTest, KeepsTheNamespaceInFrontAndNoOtherBackslash) {
  EXPECT_EQ(OwnerMutexName("QUILLO_IO"), "quillosim-owner-QUILLO_IO");
  EXPECT_EQ(OwnerMutexName("Global\\QUILLO_IO"),
            "Global\\quillosim-owner-QUILLO_IO");
  EXPECT_EQ(OwnerMutexName("Local\\QUILLO_IO"),
            "Local\\quillosim-owner-QUILLO_IO");
  EXPECT_EQ(OwnerMutexName("Session\\1\\QUILLO_IO"),
            "Session\\1\\quillosim-owner-QUILLO_IO");
}

// Offsets around the two fields that clients write.
constexpr std::size_t CommandStart = offsetof(IoArea, CommandText);
constexpr std::size_t CommandEnd = CommandStart + sizeof(IoArea::CommandText);
constexpr std::size_t AnswerStart = offsetof(IoArea, AnswerText);
constexpr std::size_t AnswerEnd = AnswerStart + sizeof(IoArea::AnswerText);

TEST(ChangedBesideCommandsTest, ClientsWritesAreNotAChange) {
  const std::vector<unsigned char> before(IoAreaSize, 0x11);
  for (const std::size_t i :
       {CommandStart, CommandEnd - 1, AnswerStart, AnswerEnd - 1}) {
    std::vector<unsigned char> now = before;
    now[i] = 0;
    EXPECT_FALSE(ChangedBesideCommands(before.data(), now.data(), now.size()))
        << "offset " << i;
  }
}

TEST(ChangedBesideCommandsTest, AManagersWriteAnywhereElseIs) {
  // The first byte, the bytes next to each field, and past the record (which
  // AnswerText ends) in a larger object.
  static_assert(AnswerEnd == IoAreaSize);
  const std::vector<unsigned char> before(IoAreaSize + 16, 0x11);
  for (const std::size_t i : {std::size_t{0}, CommandStart - 1, CommandEnd,
                              AnswerStart - 1, AnswerEnd, IoAreaSize + 15}) {
    std::vector<unsigned char> now = before;
    now[i] = 0x12;
    EXPECT_TRUE(ChangedBesideCommands(before.data(), now.data(), now.size()))
        << "offset " << i;
  }
}

TEST(ChangedBesideCommandsTest, AShortObjectIsComparedAsFarAsItGoes) {
  const std::vector<unsigned char> before(CommandStart + 5, 0x11);
  std::vector<unsigned char> now = before;
  now[CommandStart + 4] = 0;
  EXPECT_FALSE(ChangedBesideCommands(before.data(), now.data(), now.size()));
  now[3] = 0;
  EXPECT_TRUE(ChangedBesideCommands(before.data(), now.data(), now.size()));
}

}  // namespace
}  // namespace sim
