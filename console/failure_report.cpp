/*
 * Writes a two-line failure report into out, which must hold FailureReportMax bytes, and returns
 * the byte count before the terminator.
 */
#include <cstdio>
#include <cstring>

#include "console/console.h"

std::size_t FormatFailureReport(const char* kind, const char* module,
                                std::uintptr_t offset, const char* message,
                                char* out) {
  const std::size_t length = std::strlen(message);
  // An empty message gets no stop; "Disk full" becomes "Disk full.".
  const bool add_stop = length > 0 && message[length - 1] != '.';
  const int n =
      std::snprintf(out, FailureReportMax,
                    "Exception %s in Modul %s bei %08lX.\r\n%s%s\r\n\r\n", kind,
                    module, static_cast<unsigned long>(offset & 0xFFFFFFFFu),
                    message, add_stop ? "." : "");
  if (n < 0) return 0;
  // snprintf returns the uncut length, so a cut report counts FailureReportMax - 1 bytes.
  return static_cast<std::size_t>(n) < FailureReportMax
             ? static_cast<std::size_t>(n)
             : FailureReportMax - 1;
}
