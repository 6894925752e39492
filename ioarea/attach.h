// The attach policy: which object under an IO area name QuilloU attaches,
// with which right, and why it passes the others over. It is written once,
// for every system, above OsCalls' raw calls (open, describe, map, unmap,
// close), which only do what they are told.
//
// Anyone may create an object under the IO area's names (POSIX: in /dev/shm),
// and a planted one would see every command typed and could feed the
// console. So an object is attached only when
//   - it passes the file-trust rule (file_trust.h: a regular file of one
//     name) with root trusted besides the caller: another user's object is
//     never attached, with any right, unless the caller names that user as
//     trusted (TrustedOwner, quillostat --owner: a collector run as root
//     reads a manager run by a service account); QuilloU trusts nobody;
//   - for All, it belongs to the caller, or the caller is root (a root-owned
//     or trusted user's object attaches with Write or Read only);
//   - it holds at least the record's IoAreaSize bytes (a view past its end
//     would fault on first use).
// A fact the system does not know (Windows knows none of them: a section
// has no file type, owner or link count the caller could weigh, and its size
// shows only when a view is mapped) does not refuse an object.
#ifndef QUILLOU_IOAREA_ATTACH_H_
#define QUILLOU_IOAREA_ATTACH_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ioarea/io_area.h"
#include "ioarea/platform.h"

// Why an attempt attached or did not; Detail in AttachVerdict says more
// where noted.
enum class AttachReason : std::uint8_t {
  Attached,         // mapped with the right tried
  NotThere,         // no object under the name
  AccessDenied,     // the object refuses the right tried
  NotRegularFile,   // something else is under the name
  MoreThanOneName,  // Detail: its number of names (link count)
  OtherOwner,       // Detail: its owner's user id, neither the caller nor root
  AllNotOwn,     // All, for an object the caller does not own (Detail: owner)
  TooShort,      // Detail: its size in bytes
  NotDescribed,  // the system could not say what the object is
  OpenFailed,    // Detail: the system's error code
  MapFailed,     // the view could not be mapped
};

// The user id whose objects pass the owner rule besides the caller's own and
// root's; empty (QuilloU's rule) for none. It widens that one rule alone: the
// object still needs one name and the size, and All still needs the caller's
// own object.
using TrustedOwner = std::optional<std::uint64_t>;

struct AttachVerdict {
  AttachReason Reason = AttachReason::NotThere;
  AccessMode Mode = AccessMode::None;  // the right tried (held, if Attached)
  // OtherOwner, AllNotOwn: the owner; Attached through Trusted: the owner.
  std::uint64_t Detail = 0;
  TrustedOwner Trusted = {};  // the trusted owner the object was judged with
  bool ThroughTrust = false;  // Attached only because its owner is Trusted
};

// The rules above for an open section's `facts` and right `mode`, with
// `trusted` the owner trusted besides the caller and root: Attached when it
// may be mapped, else the first rule it breaks.
AttachVerdict JudgeSection(const SectionFacts& facts, AccessMode mode,
                           TrustedOwner trusted = {});

// One attempt: open `name` with `mode`, describe it, judge it, map it. On
// Attached `handle` and `view` hold the section and its view; otherwise both
// are zero/null and no handle stays open.
AttachVerdict AttachWith(const char* name, AccessMode mode,
                         SectionHandle& handle, void*& view,
                         TrustedOwner trusted = {});

// An order of attaching: which rights are tried on each name, strongest
// first, and the least of them the caller needs. Every program's order is
// one of the policies below, and AttachFor walks them all the same way:
// the names in IoAreaNames' order; on each name the rights in turn, until
// one attaches. An object attached with less than Needed ends the search
// (held by nobody): the name it sits under is the one the program must use,
// and it must not pass on to a later name that happens to grant more.
// When no right attaches, the name's verdict is the last and weakest
// right's, which says why the object may not even be had that way, and the
// next name is tried.
struct AttachPolicy {
  AccessMode Rights[3];
  std::size_t RightCount;
  AccessMode Needed;
};

// QuilloU: the first name that can be attached at all, with the strongest
// right it grants (All, Write, Read); also what --explain tells.
inline constexpr AttachPolicy ConsolePolicy = {
    {AccessMode::All, AccessMode::Write, AccessMode::Read},
    3,
    AccessMode::Read};
// Snapshots, watches and the live view: the first name that grants reading,
// with Read alone, as QuilloU (which reads with any right it gets) would.
inline constexpr AttachPolicy ReadingPolicy = {
    {AccessMode::Read, AccessMode::Read, AccessMode::Read},
    1,
    AccessMode::Read};
// Commands: the name QuilloU would attach, with Write. When that one grants
// reading only, nothing is written, even if a later name would take the
// command: that one is not the manager QuilloU and the snapshots show.
inline constexpr AttachPolicy WritingPolicy = {
    {AccessMode::Write, AccessMode::Read, AccessMode::Read},
    2,
    AccessMode::Write};

// What AttachFor found.
struct AttachOutcome {
  // Attached: `handle` and `view` hold the object of IoAreaNames[Name].
  bool Attached = false;
  // Not attached because IoAreaNames[Name] grants less than Needed.
  bool TooWeak = false;
  std::size_t Name = 0;
  // Each name's verdict, as far as the names were tried (NotThere beyond).
  AttachVerdict Verdicts[2];
};

// `policy` over every name: see AttachPolicy. Without Attached, `handle` and
// `view` are zero/null and no handle stays open.
AttachOutcome AttachFor(const AttachPolicy& policy, SectionHandle& handle,
                        void*& view, TrustedOwner trusted = {});

// `policy`'s rights on one name (a watch attaching its name again, --explain
// judging each): the verdict of the first right that attaches, or the last
// and weakest right's. An object attached with less than Needed is held
// like any other; the caller weighs verdict.Mode.
AttachVerdict AttachNameFor(const AttachPolicy& policy, const char* name,
                            SectionHandle& handle, void*& view,
                            TrustedOwner trusted = {});

// The verdict in plain words, one line without its end, in `text` (at most
// `size` bytes with the zero byte): "attached with READ", "not there",
// "belongs to user 1000, neither you nor root", "belongs to user 1000,
// neither you, root nor the trusted user 998", ... Returns the length.
std::size_t DescribeVerdict(const AttachVerdict& verdict, char* text,
                            std::size_t size);

// The reason as one word for scripts: "attached", "not_there",
// "access_denied", "not_regular_file", "more_than_one_name", "other_owner",
// "all_not_own", "too_short", "not_described", "open_failed", "map_failed".
const char* AttachReasonKey(AttachReason reason);

// Longest DescribeVerdict text with its zero byte.
constexpr std::size_t VerdictTextMax = 112;

#endif  // QUILLOU_IOAREA_ATTACH_H_
