/*
 * Decides whether an object under one of the IO area's names may be mapped, and maps it. AttachFor
 * walks IoAreaNames in order, AttachNameFor tries a policy's rights on one name, and AttachWith
 * makes one open, describe, judge and map round through Os, closing the handle whenever it
 * refuses. JudgeSection applies JudgeFile's trust rule first, then the All-ownership and size
 * rules. `handle` and `view` are the only state passed between them, and they are set only when an
 * attempt attaches. DescribeVerdict and AttachReasonKey turn a verdict into words.
 */
#include "ioarea/attach.h"

#include <cstdio>
#include <iterator>

#include "ioarea/file_trust.h"

// AttachFor tries index 0 first, so the global name wins over the local one;
// AttachOutcome::Verdicts has one slot per entry.
const char* const IoAreaNames[2] = {"Global\\QUILLO_IO", "QUILLO_IO"};

// The console's order, All, Write, Read, copied for code that walks every right.
const AccessMode AccessOrder[3] = {
    ConsolePolicy.Rights[0], ConsolePolicy.Rights[1], ConsolePolicy.Rights[2]};

namespace {

AttachVerdict Verdict(AttachReason reason, AccessMode mode,
                      std::uint64_t detail = 0) {
  return AttachVerdict{reason, mode, detail};
}

// Any kind not listed becomes OpenFailed, and its error code is kept as Detail by AttachWith.
AttachReason ReasonOf(SectionErrorKind kind) {
  switch (kind) {
    case SectionErrorKind::NotThere:
      return AttachReason::NotThere;
    case SectionErrorKind::Denied:
      return AttachReason::AccessDenied;
    case SectionErrorKind::NotASection:
      return AttachReason::NotRegularFile;
    default:
      return AttachReason::OpenFailed;
  }
}

}  // namespace

AttachVerdict JudgeSection(const SectionFacts& facts, AccessMode mode,
                           TrustedOwner trusted) {
  // An owner the system does not name shows as 0 in an AllNotOwn detail.
  const std::uint64_t owner = facts.Owner.value_or(0);
  AttachVerdict verdict = Verdict(AttachReason::Attached, mode);
  verdict.Trusted = trusted;
  // refuse keeps Mode and Trusted already set and returns a copy of verdict.
  const auto refuse = [&verdict](AttachReason reason, std::uint64_t detail) {
    verdict.Reason = reason;
    verdict.Detail = detail;
    return verdict;
  };
  // The file-trust rule is checked first, so its refusal wins for every right: an object with two
  // names is MoreThanOneName with Detail 2 for All, Write and Read alike.
  const FileTrustVerdict trust = JudgeFile(facts, {true, trusted});
  switch (trust.Trust) {
    case FileTrust::Trusted:
      break;
    case FileTrust::NotRegularFile:
      return refuse(AttachReason::NotRegularFile, 0);
    case FileTrust::OtherOwner:
      return refuse(AttachReason::OtherOwner, trust.Detail);
    case FileTrust::MoreThanOneName:
      return refuse(AttachReason::MoreThanOneName, trust.Detail);
  }
  // Each fact is compared with true or false rather than tested, so a fact the system does not
  // know cannot refuse All; a root caller may still take All of a root-owned object.
  if (mode == AccessMode::All && facts.OwnedByCaller == false &&
      !(facts.OwnedByRoot == true && facts.CallerIsRoot == true))
    return refuse(AttachReason::AllNotOwn, owner);
  // An unknown size passes; a size of IoAreaSize - 1 is refused with that size as Detail, while a
  // larger size passes.
  if (facts.Size && *facts.Size < IoAreaSize)
    return refuse(AttachReason::TooShort, *facts.Size);
  // Detail carries the owner on an attach only through trust; otherwise it stays 0.
  verdict.ThroughTrust = trust.ThroughUser;
  if (trust.ThroughUser) verdict.Detail = trust.Detail;
  return verdict;
}

AttachVerdict AttachWith(const char* name, AccessMode mode,
                         SectionHandle& handle, void*& view,
                         TrustedOwner trusted) {
  // Cleared first so that every refusing return leaves them zero and null.
  handle = 0;
  view = nullptr;
  SectionError error;
  const SectionHandle held = Os.OpenSection(mode, name, error);
  if (held == 0) {
    // Nothing was opened, so there is no handle to close.
    AttachVerdict verdict = Verdict(ReasonOf(error.Kind), mode, error.Code);
    verdict.Trusted = trusted;
    return verdict;
  }
  SectionFacts facts;
  AttachVerdict verdict = Os.DescribeSection(held, facts)
                              ? JudgeSection(facts, mode, trusted)
                              : Verdict(AttachReason::NotDescribed, mode);
  // Set again because the NotDescribed verdict is built without it.
  verdict.Trusted = trusted;
  if (verdict.Reason == AttachReason::Attached) {
    void* mapped = Os.MapSection(held, mode, IoAreaSize);
    if (mapped != nullptr) {
      handle = held;
      view = mapped;
      return verdict;
    }
    // The new verdict drops ThroughTrust and Detail from the judged one.
    verdict = Verdict(AttachReason::MapFailed, mode);
    verdict.Trusted = trusted;
  }
  // Reached on every refusal, so no handle outlives a failed attempt.
  Os.CloseSection(held);
  return verdict;
}

AttachVerdict AttachNameFor(const AttachPolicy& policy, const char* name,
                            SectionHandle& handle, void*& view,
                            TrustedOwner trusted) {
  // With RightCount 0 the default verdict (NotThere, None) is returned; otherwise the last right
  // tried decides it.
  AttachVerdict verdict;
  for (std::size_t i = 0; i < policy.RightCount; ++i) {
    verdict = AttachWith(name, policy.Rights[i], handle, view, trusted);
    if (verdict.Reason == AttachReason::Attached) break;
  }
  return verdict;
}

AttachOutcome AttachFor(const AttachPolicy& policy, SectionHandle& handle,
                        void*& view, TrustedOwner trusted) {
  AttachOutcome outcome;
  for (std::size_t name = 0; name < std::size(IoAreaNames); ++name) {
    outcome.Name = name;
    outcome.Verdicts[name] =
        AttachNameFor(policy, IoAreaNames[name], handle, view, trusted);
    const AttachVerdict& verdict = outcome.Verdicts[name];
    if (verdict.Reason != AttachReason::Attached) continue;
    // With WritingPolicy on a name granting only Read, the object attaches with Read, falls below
    // Needed Write, and is let go with TooWeak set; later names are never tried.
    if (verdict.Mode >= policy.Needed) {
      outcome.Attached = true;
    } else {
      CloseIoArea(handle, view);
      outcome.TooWeak = true;
    }
    return outcome;
  }
  // Reached only when no name attached; Name is then the last index.
  handle = 0;
  view = nullptr;
  return outcome;
}

AccessMode OpenIoArea(SectionHandle& handle, void*& view) {
  const AttachOutcome outcome = AttachFor(ConsolePolicy, handle, view);
  return outcome.Attached ? outcome.Verdicts[outcome.Name].Mode
                          : AccessMode::None;
}

const char* AttachReasonKey(AttachReason reason) {
  switch (reason) {
    case AttachReason::Attached:
      return "attached";
    case AttachReason::NotThere:
      return "not_there";
    case AttachReason::AccessDenied:
      return "access_denied";
    case AttachReason::NotRegularFile:
      return "not_regular_file";
    case AttachReason::MoreThanOneName:
      return "more_than_one_name";
    case AttachReason::OtherOwner:
      return "other_owner";
    case AttachReason::AllNotOwn:
      return "all_not_own";
    case AttachReason::TooShort:
      return "too_short";
    case AttachReason::NotDescribed:
      return "not_described";
    case AttachReason::OpenFailed:
      return "open_failed";
    case AttachReason::MapFailed:
      return "map_failed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::size_t DescribeVerdict(const AttachVerdict& verdict, char* text,
                            std::size_t size) {
  // Every detail that is shown is small: a user id, a link count, an error
  // code, a size below IoAreaSize.
  const auto detail = static_cast<unsigned long>(verdict.Detail);
  int n = 0;
  switch (verdict.Reason) {
    case AttachReason::Attached:
      n = std::snprintf(text, size, "attached with %s%s",
                        AccessModeName(verdict.Mode),
                        verdict.ThroughTrust ? " (trusted user's)" : "");
      break;
    case AttachReason::NotThere:
      n = std::snprintf(text, size, "not there");
      break;
    case AttachReason::AccessDenied:
      n = std::snprintf(text, size, "access denied");
      break;
    case AttachReason::NotRegularFile:
      n = std::snprintf(text, size, "not a regular file");
      break;
    case AttachReason::MoreThanOneName:
      n = std::snprintf(text, size, "has %lu names (hard links)", detail);
      break;
    case AttachReason::OtherOwner:
      // A set trusted owner takes the longer message naming that user too.
      if (verdict.Trusted) {
        n = std::snprintf(text, size,
                          "belongs to user %lu, neither you, root nor the "
                          "trusted user %lu",
                          detail, static_cast<unsigned long>(*verdict.Trusted));
      } else {
        n = std::snprintf(text, size,
                          "belongs to user %lu, neither you nor root", detail);
      }
      break;
    case AttachReason::AllNotOwn:
      n = std::snprintf(text, size,
                        "belongs to user %lu; ALL only for your own", detail);
      break;
    case AttachReason::TooShort:
      n = std::snprintf(text, size, "too short (%lu bytes, %lu needed)", detail,
                        static_cast<unsigned long>(IoAreaSize));
      break;
    case AttachReason::NotDescribed:
      n = std::snprintf(text, size, "cannot be examined");
      break;
    case AttachReason::OpenFailed:
      n = std::snprintf(text, size, "cannot be opened (error %lu)", detail);
      break;
    case AttachReason::MapFailed:
      n = std::snprintf(text, size, "cannot be mapped");
      break;
  }
  // snprintf reports an encoding error as negative; nothing useful was written.
  if (n < 0) return 0;
  const auto length = static_cast<std::size_t>(n);
  // snprintf returns the untruncated length, so the result is capped at what fits: "not there" in
  // 5 bytes gives 4 ("not "), and a size of 0 gives 0.
  return size == 0 ? 0 : (length < size ? length : size - 1);
}
