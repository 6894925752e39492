// The attach policy: which object under an IO area name QuilloU attaches,
// with which right, and why it passes the others over. It is written once,
// for every system, above OsCalls' raw calls (open, describe, map, unmap,
// close), which only do what they are told.
//
// Anyone may create an object under the IO area's names (POSIX: in /dev/shm),
// and a planted one would see every command typed and could feed the
// console. So an object is attached only when
//   - it is a regular file (a shared-memory object, not a FIFO, device,
//     directory or symbolic link);
//   - it belongs to the caller or to root: another user's object is never
//     attached, with any right, unless the caller names that user as
//     trusted (TrustedOwner, quillostat --owner: a collector run as root
//     reads a manager run by a service account); QuilloU trusts nobody;
//   - it has one name (link count 1): a hard link keeps the owner, so another
//     user could put a root-owned object they may write (of some unrelated
//     program) under one of these names, and the owner rule alone would
//     attach it;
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

// Every right of AccessOrder on `name`, as QuilloU tries them: the first that
// attaches, or, when none does, the verdict on the last and weakest (Read),
// which says why the object may not even be read.
AttachVerdict AttachName(const char* name, SectionHandle& handle, void*& view,
                         TrustedOwner trusted = {});

// The verdict in plain words, one line without its end, in `text` (at most
// `size` bytes with the zero byte): "attached with READ", "not there",
// "belongs to user 1000, neither you nor root", "belongs to user 1000,
// neither you, root nor the trusted user 998", ... Returns the length.
std::size_t DescribeVerdict(const AttachVerdict& verdict, char* text,
                            std::size_t size);

// Longest DescribeVerdict text with its zero byte.
constexpr std::size_t VerdictTextMax = 112;

#endif  // QUILLOU_IOAREA_ATTACH_H_
