// quillostat's output to a Windows console, which takes UTF-16: the UTF-8
// that every other destination gets, converted and handed over in pieces.
// Portable, so that the splitting is tested on every build; the write
// itself is StatOs.WriteConsoleUnits.
#ifndef QUILLOU_QUILLOSTAT_CONSOLE_OUTPUT_H_
#define QUILLOU_QUILLOSTAT_CONSOLE_OUTPUT_H_

#include <cstddef>

#include "ioarea/platform.h"

// The most UTF-16 units one write is given: 8 KiB. Consoles before Windows 8
// fail a write that needs more than their shared 64 KB buffer.
inline constexpr std::size_t ConsolePieceUnits = 4096;

// Writes all of `count` UTF-16 units, or returns the failure's status.
using ConsoleUnitWriter = ConsoleStatus (*)(const char16_t* units,
                                            std::size_t count);

// Converts `size` bytes of UTF-8 to UTF-16 and writes them with `write` in
// pieces of at most ConsolePieceUnits units, each ending on a whole
// character: neither a UTF-8 sequence nor a surrogate pair is split between
// two pieces. A byte that is no part of a well-formed sequence becomes
// U+FFFD, one for each maximal part of a sequence, as Unicode recommends
// (DecodeUtf8); so does a C1 control (U+0080-U+009F), which a console that
// takes VT sequences may act on.
// Returns 0, or the first failed write's status (nothing is written after
// it).
ConsoleStatus WriteUtf8ToConsole(const char* bytes, std::size_t size,
                                 ConsoleUnitWriter write);

#endif  // QUILLOU_QUILLOSTAT_CONSOLE_OUTPUT_H_
