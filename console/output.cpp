#include "console/output.h"

#include <cstring>

char HeldOutput[HeldOutputSize];
std::size_t HeldOutputUsed = 0;
bool OutputLineAtATime = false;

__attribute__((noinline)) void RaiseConsoleFailure(ConsoleStatus status,
                                                   bool on_write) {
  // The return address lies just past the call. A call that never returns
  // is often its function's last instruction, so that address is the first
  // byte of whatever the linker put next; one byte back lies inside the call
  // instruction, in the function that made the call.
  const auto return_address =
      reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw ConsoleFailure{status, return_address - 1, on_write};
}

void InitOutput() {
  HeldOutputUsed = 0;
  OutputLineAtATime = Os.OutputIsConsole();
}

void FlushOutput() {
  if (HeldOutputUsed == 0) return;
  const std::size_t size = HeldOutputUsed;
  HeldOutputUsed = 0;
  const std::size_t most = OutputLineAtATime ? ConsoleWriteBytes : size;
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = size - done < most ? size - done : most;
    const ConsoleStatus status = Os.WriteOutput(HeldOutput + done, piece);
    if (status != 0) RaiseConsoleFailure(status, true);
    done += piece;
  }
}

void DiscardOutput() { HeldOutputUsed = 0; }

void PutBytesSlow(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (HeldOutputUsed == HeldOutputSize) FlushOutput();
    std::size_t n = HeldOutputSize - HeldOutputUsed;
    if (n > size) n = size;
    std::memcpy(HeldOutput + HeldOutputUsed, bytes, n);
    HeldOutputUsed += n;
    bytes += n;
    size -= n;
  }
}

void PutText(const char* text) { PutBytes(text, std::strlen(text)); }

void PutLineEnd() {
  PutBytes("\r\n", 2);
  if (OutputLineAtATime) FlushOutput();
}

void PutLine(const char* text) {
  PutText(text);
  PutLineEnd();
}
