// ReadLine against a plain model of the line rules, with standard input
// delivered in chunks whose sizes the fuzzer picks, so every line end, CR and
// end-of-text byte also falls on a read boundary.
//
// Input: byte 0 gives the number of chunk-size bytes that follow (1..8); the
// reads cycle through them (0 = as much as the reader asks for, 254 = a read
// of nothing that is not the end, as from a pipe whose writer wrote 0 bytes,
// 255 = the read fails). The rest is the byte stream on standard input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/line_input.h"
#include "console/output.h"
#include "ioarea/platform.h"
#include "tests/fuzz/line_model.h"

namespace {

struct Script {
  const std::uint8_t* Stream = nullptr;
  std::size_t StreamSize = 0;
  std::size_t Position = 0;
  std::vector<std::uint8_t> Chunks;
  std::size_t NextChunk = 0;
  std::size_t Reads = 0;
  bool LastWasNothing = false;
};

Script script;

constexpr std::uint8_t NothingReadChunk = 254;
constexpr std::uint8_t FailingRead = 255;
constexpr ConsoleStatus FailStatus = 5;

ConsoleStatus ScriptedRead(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  ++script.Reads;
  const std::uint8_t chunk =
      script.Chunks[script.NextChunk++ % script.Chunks.size()];
  if (chunk == FailingRead) return FailStatus;
  // Never twice in a row, and not once all is read: a writer that only ever
  // wrote 0 bytes would keep the reader waiting for ever.
  const bool nothing = chunk == NothingReadChunk && !script.LastWasNothing &&
                       script.Position < script.StreamSize;
  script.LastWasNothing = nothing;
  if (nothing) return NothingRead;
  std::size_t n = chunk == 0 || chunk == NothingReadChunk ? size : chunk;
  if (n > size) n = size;
  const std::size_t left = script.StreamSize - script.Position;
  if (n > left) n = left;
  std::memcpy(buffer, script.Stream + script.Position, n);
  script.Position += n;
  got = n;
  return 0;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk_count = data[0] % 8 + 1;
  if (size < 1 + chunk_count) return 0;
  script = Script{};
  script.Chunks.assign(data + 1, data + 1 + chunk_count);
  script.Stream = data + 1 + chunk_count;
  script.StreamSize = size - 1 - chunk_count;
  Os = DefaultOsCalls;
  Os.ReadInput = ScriptedRead;
  // A pipe: NothingRead is read again (a console would pause for real).
  Os.InputIsConsole = [] { return false; };

  const std::vector<ModelLine> expected =
      ModelLines(script.Stream, script.StreamSize);
  static LineReader reader;
  InitLineReader(reader);
  InputLine line{};
  std::size_t index = 0;
  try {
    for (;;) {
      // A line already waiting in the buffer must not cost a read: the
      // console holds its prompt back on that promise.
      const bool waiting = CompleteLineWaiting(reader);
      const std::size_t reads_before = script.Reads;
      const bool got = ReadLine(reader, line);
      if (waiting) Check(script.Reads == reads_before && got);
      if (!got) break;
      Check(index < expected.size());
      const ModelLine& want = expected[index++];
      const std::size_t kept =
          want.Text.size() < KeptLineBytes ? want.Text.size() : KeptLineBytes;
      Check(line.Size == kept);
      Check(std::memcmp(line.Text, want.Text.data(), kept) == 0);
      Check(line.Blank == want.Blank);
      Check(LineTooLong(line) == (want.Text.size() >= KeptLineBytes));
    }
    // Every line was delivered, and the end stays the end.
    Check(index == expected.size());
    Check(script.Position == script.StreamSize);
    Check(!ReadLine(reader, line));
  } catch (const ConsoleFailure& failure) {
    // A failing read ends reading; the lines before it were still right.
    Check(failure.Status == FailStatus && !failure.OnWrite);
    Check(index <= expected.size());
  }
  Os = DefaultOsCalls;
  return 0;
}
