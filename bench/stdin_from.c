/* stdin_from FILE PROGRAM [ARG]...: becomes PROGRAM (exec, no fork) with FILE
 * as standard input. hyperfine gives the programs it times no standard input,
 * and a shell in between would add its own start-up to every run; this adds
 * one exec of a tiny static program instead, which run.sh measures on the
 * floor (that reads nothing) and takes off again. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stdin_from FILE PROGRAM [ARG]...\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) != 0) return 126;
  close(fd);
  execv(argv[2], argv + 2);
  return 127;
}
