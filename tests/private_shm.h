// Whether this process runs in the private /dev/shm that
// scripts/private_shm.sh made (tests/in_private_shm.sh, bench/run.sh): only
// there may a test or benchmark create, change or remove objects, since the
// IO area's names are fixed and the machine's own /dev/shm may hold a running
// manager's.
#ifndef QUILLOU_TESTS_PRIVATE_SHM_H_
#define QUILLOU_TESTS_PRIVATE_SHM_H_

#include <unistd.h>

#include <cstdlib>
#include <string>

// True when QUILLOU_PRIVATE_SHM names this process's own mount namespace.
// The mark is "PID NAMESPACE" of the namespace's first process; a copy of it
// that leaked into the environment of a process elsewhere means nothing.
inline bool InPrivateShm() {
  const char* mark = std::getenv("QUILLOU_PRIVATE_SHM");
  if (mark == nullptr) return false;
  char namespace_link[128];
  const ssize_t length =
      readlink("/proc/self/ns/mnt", namespace_link, sizeof(namespace_link));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(namespace_link))
    return false;
  const std::string text = mark;
  const std::size_t blank = text.find(' ');
  return blank != std::string::npos &&
         text.compare(blank + 1, std::string::npos, namespace_link,
                      static_cast<std::size_t>(length)) == 0;
}

#endif  // QUILLOU_TESTS_PRIVATE_SHM_H_
