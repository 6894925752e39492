// What both back ends share: the table of their calls and the copies that go
// through it.
#include "ioarea/platform.h"

#include "ioarea/platform_backend.h"

namespace {

// The last argument names the view side of the copy: the source here, and the destination in
// WriteView.
bool ReadView(void* destination, const void* view_source, std::size_t size) {
  return backend::GuardedCopy(destination, view_source, size, view_source);
}

bool WriteView(void* view_destination, const void* source, std::size_t size) {
  return backend::GuardedCopy(view_destination, source, size, view_destination);
}

}  // namespace

// Every entry except ReadView and WriteView points straight at the back end compiled into this
// build. Those two point at the wrappers above.
const OsCalls DefaultOsCalls = {
    .OpenSection = backend::OpenSection,
    .DescribeSection = backend::DescribeSection,
    .MapSection = backend::MapSection,
    .UnmapSection = backend::UnmapSection,
    .CloseSection = backend::CloseSection,
    .CheckAttachment = backend::CheckAttachment,
    .ReadInput = backend::ReadInput,
    .WriteOutput = backend::WriteOutput,
    .WriteErrorOutput = backend::WriteErrorOutput,
    .SleepMilliseconds = backend::SleepMilliseconds,
    .InputIsConsole = backend::InputIsConsole,
    .OutputIsConsole = backend::OutputIsConsole,
    .ReadView = ReadView,
    .WriteView = WriteView,
    .LowerCaseBytes = backend::LowerCaseBytes,
    .ReadDecimalSeparator = backend::ReadDecimalSeparator,
    .ModuleFileName = backend::ModuleFileName,
    .ModuleBase = backend::ModuleBase,
    .ConsoleErrorMessage = backend::ConsoleErrorMessage,
    .ConvertFailureReport = backend::ConvertFailureReport,
};

// Os starts as a copy of the defaults. Tests can swap single entries and later put them back from
// DefaultOsCalls.
OsCalls Os = DefaultOsCalls;

// The copy goes through Os rather than calling ReadView directly, so a swapped entry sees every
// copy out of the view.
bool CopyFromView(void* destination, const void* view_source,
                  std::size_t size) {
  return Os.ReadView(destination, view_source, size);
}

bool CopyToView(void* view_destination, const void* source, std::size_t size) {
  return Os.WriteView(view_destination, source, size);
}
