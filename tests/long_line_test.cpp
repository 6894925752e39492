// Lines of several megabytes through the real quillou: each is refused as too
// long (or skipped, when blank), and the loop carries on as if it had been a
// short line. What quillou keeps of a line is bounded (console/line_input.h);
// bench/long_line.sh measures the memory for a 1 GiB line.
//
// Usage: long_line_test QUILLOU QUILLOSIM [gtest options]
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ioarea/io_area.h"
#include "tests/record.h"
#include "tests/support/process.h"

namespace {

std::string quillou_path;
std::string quillosim_path;

constexpr int Patience = 60000;  // ms; a safety net, never a measure

const std::string Prompt = "> ";
const std::string End = "\r\n";

TEST(LongLine, MegabyteLinesAreRefusedAndTheLoopGoesOn) {
  std::string record(IoAreaSize, '\0');
  FillEdgeRecord(record.data());
  const std::string image = "long-line-edge.img";
  std::ofstream(image, std::ios::binary) << record;
  std::remove("long-line-commands.log");  // quillosim appends to it

  Child* manager = StartChild({quillosim_path, "--image", image, "--log",
                               "long-line-commands.log", "--until-stdin-closes"});
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(WaitForOutput(manager, "ready\n", Patience));

  constexpr std::size_t Mebibytes = 4u << 20;
  const std::string refused = Lines({"The execution has been denied.",
                                     "The command is longer than 99 characters."});
  const std::string input = std::string(Mebibytes, 'x') + "\n" +
                            ":" + std::string(Mebibytes, 'y') + "\r\n" +
                            std::string(Mebibytes, ' ') + "\n" +
                            "stat\n" + "quit\n";
  ProcessOptions options;
  options.TimeoutMs = Patience;
  const ProcessResult result = RunProcess({quillou_path}, input, options);
  const ProcessResult manager_result = FinishChild(manager, Patience);

  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Out, StartupText(AccessMode::All) +
                            (Prompt + End + refused + End) +  // x...
                            (Prompt + End + refused + End) +  // :y... waits not
                            (Prompt + End) +                  // blank
                            (Prompt + End + EdgeReportText() + End) +
                            (Prompt + End + End));            // quit
  EXPECT_EQ(manager_result.ExitCode, 0) << manager_result.Err;
  // Nothing of the long lines reached the manager.
  std::ifstream log("long-line-commands.log", std::ios::binary);
  const std::string taken((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(taken, "");
  std::remove("long-line-commands.log");
  std::remove(image.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QUILLOU QUILLOSIM [gtest options]\n", argv[0]);
    return 2;
  }
  quillou_path = argv[1];
  quillosim_path = argv[2];
  return RUN_ALL_TESTS();
}
