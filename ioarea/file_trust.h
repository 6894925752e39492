// Whether a file or shared-memory object found under a name may be used:
// the one rule every program applies before it reads or writes what it
// finds (the IO area in attach.cpp, quillosim's output files), since anyone
// may have put something under a name first.
//   - It is a regular file: not a FIFO, device, directory or symbolic link.
//   - It belongs to the caller, to root (where root is trusted), or to the
//     one other user the caller trusts.
//   - It has one name (link count 1): a hard link keeps its owner, so
//     another user could put a trusted owner's file they may write under a
//     name the caller uses.
// A fact the system does not give (Windows gives none) does not refuse.
#ifndef QUILLOU_IOAREA_FILE_TRUST_H_
#define QUILLOU_IOAREA_FILE_TRUST_H_

#include <cstdint>
#include <optional>

#include "ioarea/platform.h"

// Whose files pass besides the caller's own.
struct TrustedOwners {
  bool Root = true;
  std::optional<std::uint64_t> User = {};
};

enum class FileTrust : std::uint8_t {
  Trusted,
  NotRegularFile,
  OtherOwner,       // Detail: the owner's user id
  MoreThanOneName,  // Detail: its number of names
};

struct FileTrustVerdict {
  FileTrust Trust = FileTrust::Trusted;
  std::uint64_t Detail = 0;
  // Trusted only because it belongs to owners.User (Detail: that user).
  bool ThroughUser = false;
};

// The rule above for what the system says of a file (`facts`), the first
// part of it broken in that order.
FileTrustVerdict JudgeFile(const SectionFacts& facts,
                           const TrustedOwners& owners);

#endif  // QUILLOU_IOAREA_FILE_TRUST_H_
