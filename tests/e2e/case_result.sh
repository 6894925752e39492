#!/bin/sh
# One end-to-end case as a CTest entry of its own: shows what the run of its
# file (run_suite.sh --results DIR, the entry's fixture) wrote about it, and
# exits as the case went: 0 passed, 77 skipped (CTest's SKIP_RETURN_CODE),
# 1 failed or never run. The file is removed once read, so an entry run again
# without its file's run cannot pass on an old result.
# Usage: case_result.sh DIR KEY
file=$1/$2
if [ ! -f "$file" ]; then
  echo "case_result.sh: no result in $file: the run of this case's file ended" \
       "before it (see that entry's output)" >&2
  exit 1
fi
outcome=$(head -n 1 "$file")
tail -n +2 "$file"
rm -f "$file"
case $outcome in
  passed) exit 0 ;;
  skipped) exit 77 ;;
  *) exit 1 ;;
esac
