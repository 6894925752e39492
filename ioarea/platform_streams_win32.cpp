// The Windows back end's handling of the standard streams that quillosim uses
// too. A file of its own, so that a program linking it takes nothing else of
// the back end, nor its imports.
#include <windows.h>

#include "ioarea/platform.h"

bool PipeWriterGone(void* pipe) {
  // A Windows pipe whose writer is there can be peeked at. One whose writer
  // has gone cannot (ERROR_BROKEN_PIPE), and neither can a Unix pipe that Wine
  // takes over from a Unix parent (ERROR_NOT_SUPPORTED), whose 0-byte read is
  // the Unix end of file.
  DWORD available = 0;
  return PeekNamedPipe(static_cast<HANDLE>(pipe), nullptr, 0, nullptr,
                       &available, nullptr) == FALSE;
}
