#include "console/output.h"

#include <cstring>

namespace {

char held[16 * 1024];
std::size_t held_size = 0;
bool line_at_a_time = false;

}  // namespace

__attribute__((noinline)) void RaiseConsoleFailure(ConsoleStatus status,
                                                   bool on_write) {
  throw ConsoleFailure{
      status,
      reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
      on_write};
}

void InitOutput() {
  held_size = 0;
  line_at_a_time = OutputIsConsole();
}

void FlushOutput() {
  if (held_size == 0) return;
  const std::size_t size = held_size;
  held_size = 0;
  const ConsoleStatus status = Os.WriteOutput(held, size);
  if (status != 0) RaiseConsoleFailure(status, true);
}

void DiscardOutput() { held_size = 0; }

void PutBytes(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (held_size == sizeof(held)) FlushOutput();
    std::size_t n = sizeof(held) - held_size;
    if (n > size) n = size;
    std::memcpy(held + held_size, bytes, n);
    held_size += n;
    bytes += n;
    size -= n;
  }
}

void PutText(const char* text) { PutBytes(text, std::strlen(text)); }

void PutLineEnd() {
  PutBytes("\r\n", 2);
  if (line_at_a_time) FlushOutput();
}

void PutLine(const char* text) {
  PutText(text);
  PutLineEnd();
}
