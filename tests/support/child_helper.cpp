// A small program for the process layer's self-test to start. Its arguments
// are steps, done in order:
//   cat        copy standard input to standard output until end of input
//   tee        copy standard input to standard output and standard error
//   out TEXT   write TEXT to standard output
//   err TEXT   write TEXT to standard error
//   env NAME   write the variable's value and "\n", or "(unset)\n"
//   args       write every later argument as "<argument>\n", then stop
//   yes TEXT   write TEXT to standard output again and again, until a write
//              fails
//   sleep      wait forever
//   exit N     exit with status N
// Writes go straight to the descriptor, unbuffered and untranslated, so the
// parent sees every byte at once. When a write to standard output fails, the
// program writes "stdout write failed\n" to standard error and exits with 9.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int WriteFailedStatus = 9;

long ReadSome(char* buffer, unsigned size) {
#ifdef _WIN32
  return _read(0, buffer, size);
#else
  ssize_t got;
  do {
    got = read(0, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
#endif
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
#ifdef _WIN32
    const long written = _write(fd, bytes, static_cast<unsigned>(size));
#else
    const long written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void WriteOut(const char* bytes, std::size_t size) {
  if (!WriteAll(1, bytes, size)) {
    static const char message[] = "stdout write failed\n";
    WriteAll(2, message, sizeof message - 1);
    std::_Exit(WriteFailedStatus);
  }
}

void WriteOut(const std::string& text) { WriteOut(text.data(), text.size()); }

void CopyInput(bool also_to_stderr) {
  char buffer[65536];
  long got;
  while ((got = ReadSome(buffer, sizeof buffer)) > 0) {
    WriteOut(buffer, static_cast<std::size_t>(got));
    if (also_to_stderr) WriteAll(2, buffer, static_cast<std::size_t>(got));
  }
}

[[noreturn]] void SleepForever() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}

[[noreturn]] void Usage(const char* step) {
  const std::string message = std::string("child_helper: bad step: ") + step +
                              "\n";
  WriteAll(2, message.data(), message.size());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const bool has_operand = i + 1 < argc;
    if (step == "cat" || step == "tee") {
      CopyInput(step == "tee");
    } else if (step == "args") {
      for (++i; i < argc; ++i) WriteOut("<" + std::string(argv[i]) + ">\n");
    } else if (step == "sleep") {
      SleepForever();
    } else if (!has_operand) {
      Usage(argv[i]);
    } else if (step == "out") {
      WriteOut(argv[++i]);
    } else if (step == "err") {
      const char* text = argv[++i];
      WriteAll(2, text, std::strlen(text));
    } else if (step == "env") {
      const char* value = std::getenv(argv[++i]);
      WriteOut(value ? std::string(value) + "\n" : "(unset)\n");
    } else if (step == "yes") {
      const std::string text = argv[++i];
      for (;;) WriteOut(text);
    } else if (step == "exit") {
      std::exit(std::atoi(argv[++i]));
    } else {
      Usage(argv[i]);
    }
  }
  return 0;
}
