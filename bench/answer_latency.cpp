// answer_latency QUILLOU COUNT SEED DETAIL_FILE
//
// Plays the connection manager itself so the moment an answer becomes visible
// in the record is known exactly: creates /QUILLO_IO (984 bytes), starts
// QUILLOU with pipes on its standard input and output, and COUNT times sends
// a ":" command, waits until the command stands in CommandText, waits a
// random 0..100 ms (so the answer lands at a random point of quillou's poll
// period), writes the answer (first byte last, as the manager does), takes
// the monotonic time, and reads quillou's output until the answer line shows
// up. Prints one JSON line of statistics; DETAIL_FILE gets every latency.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "tests/private_shm.h"

namespace {

const char ObjectName[] = "/QUILLO_IO";
// Set once the object is ours: only then may it be removed.
bool created = false;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "answer_latency: %s (%s)\n", what.c_str(),
               std::strerror(errno));
  if (created) shm_unlink(ObjectName);
  std::exit(1);
}

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntilNs(std::int64_t deadline) {
  timespec at{static_cast<time_t>(deadline / 1000000000),
              static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) ==
         EINTR) {
  }
}

// quillou's standard output as read so far.
struct OutputReader {
  int Fd;
  std::string Seen;
  std::size_t Consumed = 0;

  // Reads until `needle` appears after Consumed; returns the monotonic time
  // of the read that completed it and moves Consumed past it.
  std::int64_t Until(const std::string& needle) {
    const std::int64_t give_up = NowNs() + 30LL * 1000000000;
    for (;;) {
      const std::size_t at = Seen.find(needle, Consumed);
      if (at != std::string::npos) {
        Consumed = at + needle.size();
        return NowNs();
      }
      pollfd wait{Fd, POLLIN, 0};
      const int ready = poll(&wait, 1, 1000);
      if (ready < 0 && errno != EINTR) Die("poll");
      if (NowNs() > give_up) Die("no '" + needle + "' from quillou");
      if (ready <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(Fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("quillou's output ended before '" + needle + "'");
      const std::int64_t got_at = NowNs();
      Seen.append(buffer, static_cast<std::size_t>(n));
      const std::size_t found = Seen.find(needle, Consumed);
      if (found != std::string::npos) {
        Consumed = found + needle.size();
        return got_at;
      }
    }
  }
};

bool CommandStands(const volatile unsigned char* view,
                   const std::string& command) {
  const volatile unsigned char* text = view + offsetof(IoArea, CommandText);
  for (std::size_t i = 0; i < command.size(); ++i)
    if (text[i] != static_cast<unsigned char>(command[i])) return false;
  return text[command.size()] == 0 && view[offsetof(IoArea, AnswerText)] == 0;
}

void WriteAnswer(volatile unsigned char* view, const std::string& answer) {
  volatile unsigned char* area = view + offsetof(IoArea, AnswerText);
  for (std::size_t i = 1; i < answer.size(); ++i)
    area[i] = static_cast<unsigned char>(answer[i]);
  area[answer.size()] = 0;
  std::atomic_thread_fence(std::memory_order_release);
  area[0] = static_cast<unsigned char>(answer[0]);
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("writing to quillou");
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: answer_latency QUILLOU COUNT SEED DETAIL_FILE\n");
    return 2;
  }
  const char* quillou = argv[1];
  const int count = std::atoi(argv[2]);
  std::mt19937 random(
      static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  std::uniform_int_distribution<std::int64_t> delay_ns(0, 100000000 - 1);
  signal(SIGPIPE, SIG_IGN);

  // The name is a real manager's: only in the private /dev/shm that
  // bench/run.sh makes.
  if (!InPrivateShm()) {
    std::fprintf(stderr,
                 "answer_latency: creates /dev/shm/QUILLO_IO; run it through "
                 "bench/run.sh, in a /dev/shm of its own\n");
    return 2;
  }
  const int object = shm_open(ObjectName, O_CREAT | O_EXCL | O_RDWR, 0600);
  if (object < 0) Die("cannot create /dev/shm/QUILLO_IO");
  created = true;
  if (ftruncate(object, IoAreaSize) != 0) Die("ftruncate");
  void* mapped =
      mmap(nullptr, IoAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, object, 0);
  if (mapped == MAP_FAILED) Die("mmap");
  auto* view = static_cast<volatile unsigned char*>(mapped);
  const std::uint32_t length = IoAreaSize;
  for (std::size_t i = 0; i < sizeof(length); ++i)
    view[offsetof(IoArea, StructLength) + i] =
        static_cast<unsigned char>(length >> (8 * i));

  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) Die("pipe");
  const pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    execl(quillou, quillou, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  OutputReader output{from_child[0], {}};
  output.Until("Access Mode: ALL\r\n");
  output.Until("> ");

  std::vector<double> latencies_ms;
  // How late this program's own sleeps wake up: the same machine wakes
  // quillou's 100 ms sleeps, so a late answer beside a late wake-up here is
  // the machine's doing.
  double max_overshoot_ms = 0;
  for (int i = 0; i < count; ++i) {
    const std::string command = ":probe " + std::to_string(i);
    const std::string answer = "probe answer " + std::to_string(i);
    WriteAll(to_child[1], command + "\n");
    const std::int64_t give_up = NowNs() + 10LL * 1000000000;
    while (!CommandStands(view, command)) {
      if (NowNs() > give_up) Die("the command never reached the record");
      usleep(50);
    }
    const std::int64_t seen = NowNs();
    const std::int64_t deadline = seen + delay_ns(random);
    SleepUntilNs(deadline);
    WriteAnswer(view, answer);
    const std::int64_t visible = NowNs();
    max_overshoot_ms = std::max(max_overshoot_ms,
                                static_cast<double>(visible - deadline) / 1e6);
    const std::int64_t printed = output.Until(answer + "\r\n");
    latencies_ms.push_back(static_cast<double>(printed - visible) / 1e6);
    output.Until("> ");
  }

  WriteAll(to_child[1], "QUIT\n");
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  munmap(mapped, IoAreaSize);
  close(object);
  shm_unlink(ObjectName);

  if (FILE* detail = std::fopen(argv[4], "w")) {
    for (double ms : latencies_ms) std::fprintf(detail, "%.3f\n", ms);
    std::fclose(detail);
  }
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double ms : sorted) sum += ms;
  const auto at = [&](double q) {
    return sorted[static_cast<std::size_t>(
        q * static_cast<double>(sorted.size() - 1))];
  };
  std::printf(
      "{\"count\": %zu, \"min_ms\": %.3f, \"mean_ms\": %.3f, \"median_ms\": "
      "%.3f, "
      "\"p90_ms\": %.3f, \"max_ms\": %.3f, \"max_own_oversleep_ms\": %.3f, "
      "\"exit\": %d}\n",
      sorted.size(), sorted.front(), sum / static_cast<double>(sorted.size()),
      at(0.5), at(0.9), sorted.back(), max_overshoot_ms,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
