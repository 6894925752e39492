// quillosim --live: a made-up mobile-data connection that behaves like the
// real manager's, for first runs and demos. It keeps the record's statistics
// moving (times, volume, speeds, signal, network mode, cell) once a second,
// carries out the plain commands "connect" and "disconnect", and answers the
// ':' commands it knows.
//
// It writes only the fields it keeps, one byte at a time through the volatile
// view, never CommandText or AnswerText: the command protocol is quillosim's
// (quillosim.cpp), which hands the commands over and writes the answers.
#ifndef QUILLOU_SIM_LIVE_H_
#define QUILLOU_SIM_LIVE_H_

#include <cstdint>
#include <random>
#include <string>

namespace sim {

class LiveConnection {
 public:
  // `view` holds at least the whole record. Starts connected, at `now_ms`.
  LiveConnection(volatile unsigned char* view, std::uint64_t now_ms,
                 std::uint32_t seed);

  // Writes every field it keeps: at start and after the record was reset.
  void WriteAll();

  // Moves the connection on by the whole seconds passed since the last step
  // and writes what changed. Call it often; it does nothing between seconds.
  void Advance(std::uint64_t now_ms);

  // A plain command (no leading ':'); the new state is in the record when it
  // returns.
  void Command(const std::string& text);

  // The answer to a ':' command: never empty, at most 600 bytes.
  std::string Answer(const std::string& text);

 private:
  void Step();
  void NewSpeeds();
  void Connect();
  void Disconnect(const char* reason);
  void SwitchMode();
  void Reject(const std::string& text);
  std::string StatusLine() const;
  int Random(int low, int high);  // inclusive

  volatile unsigned char* view_;
  std::minstd_rand random_;
  std::uint64_t next_step_ms_;

  std::uint32_t process_counter_ = 0;
  bool connected_ = false;
  std::uint32_t online_seconds_ = 0;        // this connection
  std::uint32_t offline_seconds_ = 0;       // now (or last) without one
  std::uint64_t online_seconds_total_ = 0;  // since the counters began
  std::uint64_t bytes_total_ = 0;
  std::uint32_t up_speed_ = 0;    // bytes per second
  std::uint32_t down_speed_ = 0;  // bytes per second
  std::uint8_t mode_ = 2;         // 1 GPRS, 2 UMTS
  int seconds_to_mode_switch_ = 0;
  int signal_raw_ = 20;  // 0..31: -113 dBm .. -51 dBm in steps of 2 dBm
  unsigned cell_index_ = 0;
  std::string error_;
};

}  // namespace sim

#endif  // QUILLOU_SIM_LIVE_H_
