// Standard output, held in a buffer and written out at the prompt, and the
// console failure that ends the program.
#ifndef QUILLOU_CONSOLE_OUTPUT_H_
#define QUILLOU_CONSOLE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ioarea/platform.h"

// A failed read of standard input or write of standard output. Nothing in the
// loop catches it; it ends the program with the failure report.
struct ConsoleFailure {
  ConsoleStatus Status;
  std::uintptr_t Address;  // inside the call that raised it
  bool OnWrite;            // a write failed: the held output is lost
};

// Throws ConsoleFailure, recording an address inside the call instruction
// that called it, so the address falls in the calling function.
[[noreturn]] void RaiseConsoleFailure(ConsoleStatus status, bool on_write);

// A console is given at most this much per write: before Windows 8,
// console writes of 64 KB fail with ERROR_NOT_ENOUGH_MEMORY.
constexpr std::size_t ConsoleWriteBytes = std::size_t{8} * 1024;

// Chooses line-at-a-time output, in writes of at most ConsoleWriteBytes,
// when Os says standard output is a console.
void InitOutput();

// Writes out everything held. Raises ConsoleFailure when the write fails; the
// held bytes are dropped either way.
void FlushOutput();

// The held output; use the functions below.
constexpr std::size_t HeldOutputSize = std::size_t{64} * 1024;
extern char HeldOutput[HeldOutputSize];
extern std::size_t HeldOutputUsed;
extern bool OutputLineAtATime;  // standard output is a console
void PutBytesSlow(const char* bytes, std::size_t size);

// Append to the held output. The buffer is written out when it is full, and
// on a console at every line end.
inline void PutBytes(const char* bytes, std::size_t size) {
  if (size <= HeldOutputSize - HeldOutputUsed) {
    std::memcpy(HeldOutput + HeldOutputUsed, bytes, size);
    HeldOutputUsed += size;
    return;
  }
  PutBytesSlow(bytes, size);
}
void PutText(const char* text);
void PutLineEnd();
// Room for `size` bytes at the end of the held output, written out first if
// needed; fill it, then CommitLine with the bytes used (a whole line, CR LF
// included) or leave it unused.
inline char* ReserveOutput(std::size_t size) {
  if (size > HeldOutputSize - HeldOutputUsed) FlushOutput();
  return HeldOutput + HeldOutputUsed;
}
inline void CommitLine(std::size_t size) {
  HeldOutputUsed += size;
  if (OutputLineAtATime) FlushOutput();
}
void PutLine(const char* text);

// Drops the held output without writing it.
void DiscardOutput();

#endif  // QUILLOU_CONSOLE_OUTPUT_H_
