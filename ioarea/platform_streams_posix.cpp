// The POSIX back end's handling of the standard streams that quillosim uses
// too. A file of its own, so that a program linking it takes nothing else of
// the back end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ioarea/platform.h"

int AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The caller reports why the move failed, not what close() made of it.
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}
