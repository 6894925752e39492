// POSIX: Windows-1252 for the manager's texts, CLOCK_MONOTONIC, and signal
// handlers that only set a flag.
#include "quillostat/stat_platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStopSignal(int /*signal_number*/) { stop_requested = 1; }

std::uint32_t Milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(now.tv_sec) * 1000u +
      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the sleep below must be cut short.
  action.sa_flags = 0;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A shell starts background jobs with SIGINT ignored; they stay deaf to
    // it, as every program started so is.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

// A signal landing between the flag test and nanosleep costs at most one
// interval; one landing during the sleep ends it at once (EINTR).
bool WaitUnlessStopped(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  for (;;) {
    if (stop_requested != 0) return true;
    if (nanosleep(&remaining, &remaining) == 0) return stop_requested != 0;
    if (errno != EINTR) return stop_requested != 0;
  }
}

bool IsClosedOutput(ConsoleStatus status) { return status == EPIPE; }

}  // namespace

const StatOsCalls DefaultStatOsCalls = {DecodeWindows1252, Milliseconds,
                                        CatchStopRequests, WaitUnlessStopped,
                                        IsClosedOutput,    nullptr};

StatOsCalls StatOs = DefaultStatOsCalls;
