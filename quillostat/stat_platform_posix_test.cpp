// The stop request of a watch for real (POSIX): real signals, a real pipe.
// Each case runs in a child process of its own, since a stop once asked
// stays asked. alarm() ends a child that waits for ever instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "quillostat/stat_platform.h"

namespace {

constexpr unsigned HangLimitSeconds = 30;

void Block(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// A signal that comes after the stop flag was looked at but before the wait
// has begun finds its handler not yet run: it is pending, as a signal raised
// while blocked is. The wait must end at it, not after the interval.
TEST(StopRequestTest, StopComingJustBeforeTheWaitEndsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          alarm(HangLimitSeconds);
          DefaultStatOsCalls.CatchStopRequests();
          // Without a stop, a wait takes its time and says so.
          const bool early = DefaultStatOsCalls.WaitUnlessStopped(1);
          Block(signal_number);
          raise(signal_number);
          const bool stopped = DefaultStatOsCalls.WaitUnlessStopped(3600000);
          _exit(!early && stopped ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << strsignal(signal_number);
  }
}

// A parent that takes its signals with sigwait starts children with them
// blocked. From the watch's start on they are not, outside its waits too
// (a write to a terminal that holds its output is cut short by one), and
// one the parent left pending is a stop request at once.
TEST(StopRequestTest, StopSignalsAParentLeftBlockedAreTakenAtTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(HangLimitSeconds);
        Block(SIGINT);
        Block(SIGTERM);
        raise(SIGTERM);
        DefaultStatOsCalls.CatchStopRequests();
        sigset_t blocked;
        sigset_t pending;
        sigprocmask(SIG_BLOCK, nullptr, &blocked);
        sigpending(&pending);
        _exit(sigismember(&blocked, SIGINT) == 0 &&
                      sigismember(&blocked, SIGTERM) == 0 &&
                      sigismember(&pending, SIGTERM) == 0
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The same for a write that waits for room in a pipe nobody reads.
TEST(StopRequestTest, StopComingJustBeforeAWriteWaitsForRoomEndsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(HangLimitSeconds);
        int ends[2];
        if (pipe(ends) != 0) _exit(2);
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        static const char Filler[4096] = {};
        while (write(ends[1], Filler, sizeof(Filler)) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0);
        dup2(ends[1], STDOUT_FILENO);
        DefaultStatOsCalls.CatchStopRequests();
        Block(SIGTERM);
        raise(SIGTERM);
        const ConsoleStatus status =
            DefaultStatOsCalls.WriteOutputUnlessStopped("x", 1);
        _exit(status == WriteStopped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
