/* floor_sleep: 100 sleeps of 100 ms and nothing else, the floor of #10: what
 * a program that polls every 100 ms for 10 s costs in CPU time on this
 * machine before it does any work of its own (the kernel's timer and
 * wake-up path is charged to the sleeper). */
#include <time.h>

int main(void) {
  struct timespec poll = {0, 100000000};
  for (int i = 0; i < 100; ++i) nanosleep(&poll, 0);
  return 0;
}
