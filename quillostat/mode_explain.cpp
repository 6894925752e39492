#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "quillostat/format.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/quillostat.h"

namespace modes {

namespace {

// `text` (ASCII: a name, a path, a reason) as a JSON string at `out`, whose
// room is `room` bytes; returns the size written (none when it would not
// fit).
std::size_t JsonString(std::string_view text, char* out, std::size_t room) {
  std::size_t at = 0;
  const auto put = [&](char c) {
    if (at < room) out[at] = c;
    ++at;
  };
  put('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      put('\\');
      put(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x",
                    static_cast<unsigned>(c));
      for (const char e : std::string_view(escaped)) put(e);
    } else {
      put(c);
    }
  }
  put('"');
  return at <= room ? at : 0;
}

}  // namespace

// --explain: each name in QuilloU's order, tried with every right as QuilloU
// tries them (ConsolePolicy), and released at once; one line per name saying
// whether QuilloU would attach it and with which right, or why not. A later
// name that would attach too is marked: QuilloU takes the first. With
// --owner, the trusted user's object is judged as quillostat --owner would,
// and one attached only through that trust says so, since QuilloU would pass
// it over. With --json each line is an object for scripts, with the same
// words as "reason":
//   {"name":"QUILLO_IO","path":"/dev/shm/QUILLO_IO","verdict":"attached",
//    "access":"WRITE","first":true,"trusted":false,"reason":"would attach
//    with WRITE"}
// "path" is where the object shows as a file (null on Windows), "verdict"
// AttachReasonKey's word, "access" the right it would be attached with (null
// when not), "first" whether it is the first that would be. Exit 0 when a
// name would be attached, ExitNoIoArea otherwise.
int RunExplain(const StatOptions& options) {
  const OutputForm form = options.Form;
  constexpr std::size_t WhatMax =
      sizeof("Global\\QUILLO_IO") + sizeof(", but  comes first") +
      sizeof(" through --owner (user 4294967295's; QuilloU would not)") +
      VerdictTextMax;
  constexpr std::size_t LineMax = 3 * WhatMax + 256;
  const char* first = nullptr;
  for (const char* name : IoAreaNames) {
    SectionHandle handle = 0;
    void* view = nullptr;
    const AttachVerdict verdict =
        AttachNameFor(ConsolePolicy, name, handle, view, trusted_owner);
    const bool attached = verdict.Reason == AttachReason::Attached;
    const bool is_first = attached && first == nullptr;
    char what[WhatMax];
    int n = 0;
    if (attached) {
      CloseIoArea(handle, view);
      char trust[64] = "";
      if (verdict.ThroughTrust)
        std::snprintf(trust, sizeof(trust),
                      " through --owner (user %lu's; QuilloU would not)",
                      static_cast<unsigned long>(verdict.Detail));
      n = std::snprintf(what, sizeof(what), "would attach with %s%s%s%s%s",
                        AccessModeName(verdict.Mode), trust,
                        first != nullptr ? ", but " : "",
                        first != nullptr ? first : "",
                        first != nullptr ? " comes first" : "");
      if (first == nullptr) first = name;
    } else {
      n = static_cast<int>(DescribeVerdict(verdict, what, sizeof(what)));
    }
    const std::string_view said(
        what,
        n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof(what) - 1));
    char line[LineMax];
    std::size_t size = 0;
    const auto append = [&](std::string_view text) {
      const std::size_t fits = std::min(text.size(), sizeof(line) - size);
      std::memcpy(line + size, text.data(), fits);
      size += fits;
    };
    if (form == OutputForm::Json) {
      char path[WhatMax] = "";
      if (SectionFolder != nullptr)
        std::snprintf(path, sizeof(path), "%s%s", SectionFolder, name);
      append("{\"name\":");
      size += JsonString(name, line + size, sizeof(line) - size);
      append(",\"path\":");
      if (SectionFolder != nullptr)
        size += JsonString(path, line + size, sizeof(line) - size);
      else
        append("null");
      append(",\"verdict\":\"");
      append(AttachReasonKey(verdict.Reason));
      append("\",\"access\":");
      if (attached) {
        append("\"");
        append(AccessModeName(verdict.Mode));
        append("\"");
      } else {
        append("null");
      }
      append(is_first ? ",\"first\":true" : ",\"first\":false");
      append(verdict.ThroughTrust ? ",\"trusted\":true" : ",\"trusted\":false");
      append(",\"reason\":");
      size += JsonString(said, line + size, sizeof(line) - size);
      append("}\n");
    } else {
      append(name);
      append(": ");
      append(said);
      append("\n");
    }
    const WriteResult written = Write(line, size);
    if (written != WriteResult::Written) {
      if (written == WriteResult::Closed) Error(ClosedOutput);
      return ExitUsage;
    }
  }
  return first != nullptr ? ExitSuccess : ExitNoIoArea;
}

}  // namespace modes
