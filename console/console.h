// The interactive console: banner, attachment, the prompt loop, the release
// at the end, and the report of a failure that ends the program.
#ifndef QUILLOU_CONSOLE_CONSOLE_H_
#define QUILLOU_CONSOLE_CONSOLE_H_

#include <cstddef>

#include "console/line_input.h"
#include "ioarea/io_area.h"

// Runs QuilloU from banner to QUIT (or the end of input, or a console
// failure) and returns the process exit code: 0 after QUIT or the end of
// input, 1 after a console failure. All OS calls go through Os.
int RunQuillou();

// The statistics report (STAT) on the view; speeds are written with
// `decimal_separator`.
void PrintStatistics(AccessMode mode, const void* view, char decimal_separator);

// Passes `line` to the manager through the view and prints its answer.
void PassCommand(AccessMode mode, void* view, const InputLine& line);

// The three-line report of a console failure, before any code-page
// conversion. Returns its length; `out` must hold at least FailureReportMax.
constexpr std::size_t FailureReportMax = 512;
std::size_t FormatFailureReport(const char* kind, const char* module,
                                std::uintptr_t offset, const char* message,
                                char* out);

#endif  // QUILLOU_CONSOLE_CONSOLE_H_
