/* Start-up floor: writes the bytes quillou prints for a QUIT session with no
 * IO area, and exits. No line reading, no attaching, no buffering: the least
 * any program can do to produce the same output. run.sh captures quillou's
 * output once, turns it into floor_bytes.inc (an initializer for Bytes) and
 * checks this program's output against the capture with cmp. */
#include "floor_bytes.inc"

#ifdef _WIN32
#include <windows.h>

int main(void) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD done = 0;
  DWORD at = 0;
  while (at < sizeof(Bytes)) {
    if (!WriteFile(out, Bytes + at, (DWORD)(sizeof(Bytes) - at), &done, NULL) ||
        done == 0)
      return 1;
    at += done;
  }
  return 0;
}
#else
#include <unistd.h>

int main(void) {
  size_t at = 0;
  while (at < sizeof(Bytes)) {
    ssize_t n = write(1, Bytes + at, sizeof(Bytes) - at);
    if (n <= 0) return 1;
    at += (size_t)n;
  }
  return 0;
}
#endif
