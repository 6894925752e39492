/* rusage_run OUT PROGRAM [ARG]...: runs PROGRAM with this process's standard
 * streams, waits for it and appends "user_us sys_us maxrss_kib exit" to OUT.
 * GNU time prints CPU time in hundredths of a second; wait4 gives the same
 * counters in microseconds, which a figure of a few milliseconds needs. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rusage_run OUT PROGRAM [ARG]...\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execv(argv[2], argv + 2);
    perror("rusage_run: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 2;
  FILE* out = fopen(argv[1], "a");
  if (out == NULL) return 2;
  fprintf(out, "%ld %ld %ld %d\n",
          (long)usage.ru_utime.tv_sec * 1000000L + (long)usage.ru_utime.tv_usec,
          (long)usage.ru_stime.tv_sec * 1000000L + (long)usage.ru_stime.tv_usec,
          usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
