/*
 * Applies the file-trust rule to what the system reports: regular file first, then owner, then the
 * number of names. The first test broken sets the verdict and its detail, and an unknown fact
 * passes its test.
 */
#include "ioarea/file_trust.h"

FileTrustVerdict JudgeFile(const SectionFacts& facts,
                           const TrustedOwners& owners) {
  FileTrustVerdict verdict;
  // Only a known owner can be the trusted user.
  const bool by_root = owners.Root && facts.OwnedByRoot != false;
  const bool by_user = facts.OwnedByCaller == false && !by_root &&
                       owners.User && facts.Owner == owners.User;
  if (facts.RegularFile == false) {
    verdict.Trust = FileTrust::NotRegularFile;
  } else if (facts.OwnedByCaller == false && !by_root && !by_user) {
    verdict.Trust = FileTrust::OtherOwner;
    verdict.Detail = facts.Owner.value_or(0);
  } else if (facts.Names && *facts.Names != 1) {
    verdict.Trust = FileTrust::MoreThanOneName;
    verdict.Detail = *facts.Names;
  } else if (by_user) {
    verdict.ThroughUser = true;
    verdict.Detail = *owners.User;
  }
  return verdict;
}
