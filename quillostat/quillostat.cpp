#include "quillostat/quillostat.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/platform.h"
#include "quillostat/args.h"
#include "quillostat/file_platform.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/publish.h"
#include "quillostat/stat_platform.h"
#include "quillostat/users.h"

#ifndef QUILLOU_VERSION_TEXT
#error "QUILLOU_VERSION_TEXT must name the version"
#endif

// RunQuillostat: the options parsed, --owner resolved, then the mode they
// choose (modes.h), which writes everything else.

using namespace modes;

namespace {

// The user id --owner names into trusted_owner: the user of that name, else
// a number taken as a user id (for a user the system knows elsewhere than
// in its own user database). False, with the message written, when there is
// none: an unknown user is a usage error, and so is --owner where the system
// has no owners to trust.
bool ResolveOwner(const char* owner, bool utf8_text) {
  trusted_owner.reset();
  if (owner == nullptr) return true;
  if (FileOs.UserDatabase == nullptr) {
    Error(
        "quillostat: --owner is for POSIX systems only: a Windows section "
        "has no owner to trust, only the rights its creator granted\n");
    Error(UsageText());
    return false;
  }
  std::uint64_t user = 0;
  char reason[UserLookupReasonMax] = {};
  switch (LookUpUser(owner, user, reason)) {
    case UserLookup::Found:
      trusted_owner = user;
      return true;
    case UserLookup::Failed:
      Error("quillostat: --owner: cannot look the user up (");
      Error(std::string_view(reason, std::strlen(reason)));
      Error(")\n");
      return false;
    case UserLookup::Unknown:
      break;
  }
  const std::string_view given(owner);
  std::uint64_t number = 0;
  bool digits = given.size() <= 10;
  for (const char c : given) {
    if (c < '0' || c > '9') digits = false;
    if (digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits && number <= 0xFFFFFFFFu) {
    trusted_owner = number;
    return true;
  }
  char shown[ShownMax];
  const std::size_t size = ShowArgument(given, utf8_text, shown);
  Error("quillostat: --owner: no user named '");
  Error(std::string_view(shown, size));
  Error("'\n");
  Error(UsageText());
  return false;
}

}  // namespace

int modes::RunHelp(const StatOptions& /*options*/) {
  return PrintText(UsageText(), HelpText());
}

int modes::RunVersion(const StatOptions& /*options*/) {
  return PrintText("quillostat " QUILLOU_VERSION_TEXT "\n", "");
}

int RunQuillostat(int argc, const char* const* argv) {
  InitPlatform();
  output_takes_utf16 =
      StatOs.WriteConsoleUnits != nullptr && Os.OutputIsConsole();
  terminal_takes_utf8 = StatOs.TerminalTakesUtf8();
  output_target = TargetOfOutput();
  StatOptions options;
  char reason[ArgumentErrorMax] = {};
  // The reason goes to standard error, as likely a terminal as not.
  if (!ParseArguments(argc, argv, terminal_takes_utf8, options, reason)) {
    Error("quillostat: ");
    Error(reason);
    Error("\n");
    Error(UsageText());
    return ExitUsage;
  }
  if (options.Mode != RunMode::Help && options.Mode != RunMode::Version &&
      !ResolveOwner(options.Owner, terminal_takes_utf8)) {
    // Nothing can be published for a user that is not known: the old file
    // goes, so that its values do not look current.
    if (options.Output != nullptr) {
      static char removed[PublishMessageMax];
      Unpublish(options.Output, removed);
    }
    return ExitUsage;
  }
  return options.Run(options);
}
