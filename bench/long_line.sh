#!/usr/bin/env bash
# Feeds quillou one line of 1 GiB (generated on the fly, never stored),
# then QUIT, and reports its peak resident set size. What quillou keeps of a
# line is bounded, so the figure must not depend on the line's length.
#   bench/long_line.sh [QUILLOU] [GIB]    (defaults: build/native/quillou, 1)
# Exits non-zero when the peak exceeds 4 MiB or the line was not refused.
# It runs in a /dev/shm of its own, where quillou meets no manager
# (scripts/private_shm.sh).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."
# shellcheck source=scripts/private_shm.sh
source scripts/private_shm.sh
private_shm_enter bash "$self" "$@" ||
  { echo "long_line: no private /dev/shm to run in" >&2; exit 1; }
quillou=${1:-build/native/quillou}
gib=${2:-1}
limit_kib=4096

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s)
{ head -c "${gib}G" /dev/zero | tr '\0' x; printf '\nquit\n'; } |
  /usr/bin/time -v -o "$work/time" "$quillou" >"$work/out"
end=$(date +%s)

peak_kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
echo "long_line: ${gib} GiB line, peak resident set ${peak_kib} KiB" \
     "(limit ${limit_kib} KiB), $((end - start)) s"
status=0
# Refused (for want of write access: no manager runs here), and the loop
# went on to QUIT.
grep -q $'^The execution has been denied.\r$' "$work/out" ||
  { echo "long_line: the line was not refused"; status=1; }
tail -c 6 "$work/out" | cmp -s - <(printf '> \r\n\r\n') ||
  { echo "long_line: the session did not end with QUIT"; status=1; }
[ "$peak_kib" -le "$limit_kib" ] || { echo "long_line: over the limit"; status=1; }
exit "$status"
