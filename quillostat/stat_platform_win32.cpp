// Windows: the system's ANSI code page through MultiByteToWideChar,
// GetTickCount and GetSystemTimeAsFileTime, a console control handler that
// signals an event, a named mutex for the senders' lock, and WriteConsoleW;
// only ASCII counts as text for a console that gets bytes. --live draws into
// a console screen buffer of its own and reads keys with ReadConsoleInputW
// (all Windows XP).
#include "quillostat/stat_platform.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <cstdio>
#include <cstring>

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

// FILETIME counts 100-nanosecond steps from 1601-01-01T00:00:00Z.
std::int64_t UtcSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t steps =
      (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  constexpr std::int64_t SecondsFrom1601To1970 = 11644473600;
  return static_cast<std::int64_t>(steps / 10000000u) - SecondsFrom1601To1970;
}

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

// The mutex named after the section, in the section's own namespace:
// "Global\\QUILLO_IO-senders" beside "Global\\QUILLO_IO", "QUILLO_IO-senders"
// (the session's) beside "QUILLO_IO". The first sender makes it, granting
// every user the right to wait for it and release it and nothing more, so
// the senders of every user who may write into that section take turns.
// Later senders open it asking for those rights alone: CreateMutexA would
// ask an existing mutex for all access, which that grant refuses them. A
// name that somebody else took first, as a mutex that refuses us or another
// kind of object, leaves no lock to be had: Unavailable, nothing is sent.
HANDLE sender_lock = nullptr;
char sender_lock_name[64] = "";
bool sender_lock_held = false;

// Everyone (WD): SYNCHRONIZE | MUTEX_MODIFY_STATE.
const char SendersRights[] = "D:(A;;0x00100001;;;WD)";
constexpr DWORD SendersAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The senders' mutex `name`, opened or made; null with `error` set.
HANDLE OpenSendersMutex(const char* name, DWORD& error) {
  // Made by another sender between our open and our make: open it then.
  for (int tries = 0; tries < 3; ++tries) {
    HANDLE mutex = OpenMutexA(SendersAccess, FALSE, name);
    if (mutex != nullptr) return mutex;
    error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return nullptr;
    PSECURITY_DESCRIPTOR rights = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            SendersRights, SDDL_REVISION_1, &rights, nullptr))
      attributes.lpSecurityDescriptor = rights;
    mutex = CreateMutexA(&attributes, FALSE, name);
    error = GetLastError();
    if (rights != nullptr) LocalFree(rights);
    if (mutex != nullptr) return mutex;
    if (error != ERROR_ACCESS_DENIED) return nullptr;
  }
  return nullptr;
}

SenderLock TryLockSenders(SectionHandle /*handle*/, const char* name,
                          char* reason) {
  char mutex_name[sizeof(sender_lock_name)];
  std::snprintf(mutex_name, sizeof(mutex_name), "%s-senders", name);
  // A sender that attached the other name since holds that name's mutex.
  if (sender_lock != nullptr &&
      std::strcmp(mutex_name, sender_lock_name) != 0) {
    CloseHandle(sender_lock);
    sender_lock = nullptr;
  }
  if (sender_lock == nullptr) {
    DWORD error = 0;
    sender_lock = OpenSendersMutex(mutex_name, error);
    if (sender_lock == nullptr) {
      std::snprintf(reason, SenderLockReasonMax, "%s: error %lu", mutex_name,
                    static_cast<unsigned long>(error));
      return SenderLock::Unavailable;
    }
    std::memcpy(sender_lock_name, mutex_name, sizeof(mutex_name));
  }
  switch (WaitForSingleObject(sender_lock, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last holder ended while holding it
      sender_lock_held = true;
      return SenderLock::Taken;
    case WAIT_TIMEOUT:
      std::snprintf(reason, SenderLockReasonMax,
                    "another quillostat --send holds it");
      return SenderLock::Busy;
    default:
      std::snprintf(reason, SenderLockReasonMax, "%s: error %lu", mutex_name,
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

// --live's screen buffer, the one it replaced, and standard input's mode
// before the view when it is a console.
HANDLE live_screen = INVALID_HANDLE_VALUE;
HANDLE live_previous = INVALID_HANDLE_VALUE;
HANDLE live_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;
bool input_taken = false;

LiveStart BeginLive() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output == INVALID_HANDLE_VALUE || output == nullptr ||
      !GetConsoleMode(output, &mode))
    return LiveStart::NoTerminal;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) return LiveStart::Failed;
  const HANDLE screen = CreateConsoleScreenBuffer(
      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return LiveStart::Failed;
  // As large as the window, so it has no scroll bars; a console that
  // refuses keeps the size it gave, and rows are drawn into its window.
  const COORD size{
      static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1),
      static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1)};
  SetConsoleScreenBufferSize(screen, size);
  CONSOLE_CURSOR_INFO cursor{};
  cursor.dwSize = 1;
  cursor.bVisible = FALSE;
  SetConsoleCursorInfo(screen, &cursor);
  if (!SetConsoleActiveScreenBuffer(screen)) {
    CloseHandle(screen);
    return LiveStart::Failed;
  }
  live_screen = screen;
  live_previous = output;
  CatchStopRequests();
  // Keys one by one without echo; Ctrl+C stays a control event
  // (ENABLE_PROCESSED_INPUT); a change of size comes as an input event.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input != INVALID_HANDLE_VALUE && input != nullptr &&
      GetConsoleMode(input, &saved_input_mode)) {
    live_input = input;
    input_taken = SetConsoleMode(
                      input, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT) != 0;
  }
  return LiveStart::Started;
}

void EndLive() {
  if (input_taken) SetConsoleMode(live_input, saved_input_mode);
  input_taken = false;
  live_input = INVALID_HANDLE_VALUE;
  if (live_screen == INVALID_HANDLE_VALUE) return;
  SetConsoleActiveScreenBuffer(live_previous);
  CloseHandle(live_screen);
  live_screen = INVALID_HANDLE_VALUE;
}

bool LiveSize(std::size_t& columns, std::size_t& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(live_screen, &info)) return false;
  columns =
      static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  rows = static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
  return true;
}

// The console's input events until none is left: Quit for q, Resized for a
// change of the buffer's size; TimedOut when neither came.
LiveEvent ReadKeys() {
  LiveEvent found = LiveEvent::TimedOut;
  for (;;) {
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(live_input, &pending) || pending == 0)
      return found;
    INPUT_RECORD records[16];
    DWORD count = 0;
    if (!ReadConsoleInputW(live_input, records, 16, &count) || count == 0)
      return found;
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& record = records[i];
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
          (record.Event.KeyEvent.uChar.UnicodeChar == L'q' ||
           record.Event.KeyEvent.uChar.UnicodeChar == L'Q'))
        return LiveEvent::Quit;
      if (record.EventType == WINDOW_BUFFER_SIZE_EVENT)
        found = LiveEvent::Resized;
    }
  }
}

LiveEvent LiveWait(std::uint32_t milliseconds) {
  const DWORD started = GetTickCount();
  for (;;) {
    if (stop_requested != 0) return LiveEvent::Stop;
    const DWORD elapsed = GetTickCount() - started;
    if (elapsed >= milliseconds) return LiveEvent::TimedOut;
    HANDLE handles[2] = {stop_event, live_input};
    const DWORD count = input_taken ? 2 : 1;
    const DWORD result =
        WaitForMultipleObjects(count, handles, FALSE, milliseconds - elapsed);
    if (stop_requested != 0) return LiveEvent::Stop;
    if (result == WAIT_OBJECT_0 + 1) {
      const LiveEvent event = ReadKeys();
      if (event != LiveEvent::TimedOut) return event;
    } else if (result == WAIT_FAILED) {
      Sleep(milliseconds - elapsed);
    }
  }
}

// Written where the row lies in the window, as characters only: a console
// acts on no control in them and never scrolls for them.
ConsoleStatus DrawRow(std::size_t row, const char* bytes, std::size_t size) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(live_screen, &info)) return GetLastError();
  // One UTF-16 unit at most per UTF-8 byte.
  WCHAR units[4 * 400];
  if (size > sizeof(units) / sizeof(units[0]))
    size = sizeof(units) / sizeof(units[0]);
  const int count =
      size == 0 ? 0
                : MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size),
                                      units, static_cast<int>(size));
  if (count < 0 || (size > 0 && count == 0)) return GetLastError();
  const COORD at{
      info.srWindow.Left,
      static_cast<SHORT>(info.srWindow.Top + static_cast<SHORT>(row))};
  DWORD written = 0;
  if (!WriteConsoleOutputCharacterW(live_screen, units,
                                    static_cast<DWORD>(count), at, &written))
    return GetLastError();
  return 0;
}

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
    .UtcSeconds = UtcSeconds,
    .BeginLive = BeginLive,
    .EndLive = EndLive,
    .LiveSize = LiveSize,
    .LiveWait = LiveWait,
    .DrawRow = DrawRow,
};

StatOsCalls StatOs = DefaultStatOsCalls;
