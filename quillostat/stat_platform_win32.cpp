// Windows: the system's ANSI code page through MultiByteToWideChar,
// GetTickCount, a console control handler that signals an event, a named
// mutex for the senders' lock, and WriteConsoleW; only ASCII counts as
// text for a console that gets bytes.
#include "quillostat/stat_platform.h"

#include <windows.h>

#include <cstdio>

namespace {

HANDLE stop_event = nullptr;
volatile LONG stop_requested = 0;
// Set while WriteOutputUnlessStopped is inside a write.
volatile LONG writing = 0;

std::size_t DecodeAnsi(const unsigned char* bytes, std::size_t size,
                       char32_t* out) {
  if (size == 0) return 0;
  // One UTF-16 unit at most per byte for every ANSI code page.
  WCHAR wide[sizeof(IoArea::AnswerText)];
  if (size > sizeof(IoArea::AnswerText)) size = sizeof(IoArea::AnswerText);
  const int units =
      MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<LPCSTR>(bytes),
                          static_cast<int>(size), wide, static_cast<int>(size));
  if (units <= 0) return DecodeWindows1252(bytes, size, out);
  std::size_t n = 0;
  for (int i = 0; i < units && n < size; ++i) {
    const char32_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units &&
        wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      out[n++] =
          0x10000 + ((unit - 0xD800) << 10) + (char32_t{wide[i + 1]} - 0xDC00);
      ++i;
    } else {
      out[n++] = unit;  // a lone surrogate is written as U+FFFD later
    }
  }
  return n;
}

std::uint32_t Milliseconds() { return GetTickCount(); }

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      stop_requested = 1;
      if (stop_event != nullptr) SetEvent(stop_event);
      // Windows XP has no way to cut a blocked WriteFile short: a write
      // still waiting for its reader after half a second ends the process
      // here, with the status a stopped watch has.
      for (int i = 0; i < 10 && writing != 0; ++i) Sleep(50);
      if (writing != 0) ExitProcess(0);
      return TRUE;
    default:
      return FALSE;
  }
}

void CatchStopRequests() {
  if (stop_event == nullptr)
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

bool WaitUnlessStopped(std::uint32_t milliseconds) {
  if (stop_requested != 0) return true;
  if (stop_event == nullptr) {
    Sleep(milliseconds);
  } else {
    WaitForSingleObject(stop_event, milliseconds);
  }
  return stop_requested != 0;
}

// Which of the three a write meets depends on how far the reader's side of
// the pipe is gone (Wine reports ERROR_PIPE_NOT_CONNECTED).
bool IsClosedOutput(ConsoleStatus status) {
  return status == ERROR_BROKEN_PIPE || status == ERROR_NO_DATA ||
         status == ERROR_PIPE_NOT_CONNECTED;
}

ConsoleStatus WriteOutputUnlessStopped(const char* bytes, std::size_t size) {
  if (stop_requested != 0) return WriteStopped;
  writing = 1;
  const ConsoleStatus status = Os.WriteOutput(bytes, size);
  writing = 0;
  return status;
}

// A mutex in the session's own namespace (Local\), so users of other
// sessions neither share nor block it. A name that somebody else in the
// session took first, as a mutex that refuses us access or as another kind
// of object, leaves no lock to be had: Unavailable, and nothing is sent.
HANDLE sender_lock = nullptr;
bool sender_lock_held = false;

SenderLock TryLockSenders(char* reason) {
  if (sender_lock == nullptr) {
    sender_lock = CreateMutexA(nullptr, FALSE, "Local\\quillostat-send");
    if (sender_lock == nullptr) {
      std::snprintf(reason, SenderLockReasonMax,
                    "Local\\quillostat-send: error %lu",
                    static_cast<unsigned long>(GetLastError()));
      return SenderLock::Unavailable;
    }
  }
  switch (WaitForSingleObject(sender_lock, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last holder ended while holding it
      sender_lock_held = true;
      return SenderLock::Taken;
    case WAIT_TIMEOUT:
      return SenderLock::Busy;
    default:
      std::snprintf(reason, SenderLockReasonMax,
                    "Local\\quillostat-send: error %lu",
                    static_cast<unsigned long>(GetLastError()));
      return SenderLock::Unavailable;
  }
}

void UnlockSenders() {
  if (sender_lock_held) ReleaseMutex(sender_lock);
  sender_lock_held = false;
}

// WriteFile hands a console bytes in its output code page, which is not
// UTF-8 in any console a user gets by default (850, 437, 866, ...), and
// under code page 65001 Windows 7 and earlier count the characters written,
// not the bytes. WriteConsoleW takes the text itself, in any code page.
ConsoleStatus WriteConsoleUnits(const char16_t* units, std::size_t count) {
  static_assert(sizeof(WCHAR) == sizeof(char16_t));
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (count > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(output, reinterpret_cast<const WCHAR*>(units),
                       static_cast<DWORD>(count), &written, nullptr))
      return GetLastError();
    // A console that takes nothing would be asked for ever.
    if (written == 0 || written > count) return 101;
    units += written;
    count -= written;
  }
  return 0;
}

// Standard error reaches a console as bytes in its code page, whatever it
// is; only ASCII is sure to be text there.
bool TerminalTakesUtf8() { return false; }

}  // namespace

const StatOsCalls DefaultStatOsCalls = {
    .DecodeAnsi = DecodeAnsi,
    .Milliseconds = Milliseconds,
    .CatchStopRequests = CatchStopRequests,
    .WaitUnlessStopped = WaitUnlessStopped,
    .IsClosedOutput = IsClosedOutput,
    .WriteOutputUnlessStopped = WriteOutputUnlessStopped,
    .TryLockSenders = TryLockSenders,
    .UnlockSenders = UnlockSenders,
    .WriteConsoleUnits = WriteConsoleUnits,
    .TerminalTakesUtf8 = TerminalTakesUtf8,
    .LookUpUser = nullptr,
};

StatOsCalls StatOs = DefaultStatOsCalls;
