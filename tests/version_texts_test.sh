#!/usr/bin/env bash
# The texts that spell the version out for readers without a build: each man
# page's .TH line, and README.md's banner example and release ZIP names. Each
# must say the version project() gives, so that changing it there and
# forgetting one of them fails here.
#
# Usage: version_texts_test.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

pages=0
for page in "$source"/doc/*.1; do
  pages=$((pages + 1))
  th=$(grep -m 1 '^\.TH ' "$page" || true)
  [[ "$th" == ".TH "*" \"QuilloU $version\" "* ]] ||
    fail "$page: '$th' does not name QuilloU $version"
done
[ "$pages" -gt 0 ] || fail "no man pages in $source/doc"

# Every version written in one of README.md's forms, and at least one of each.
readme=$source/README.md
for form in 'QuilloU [0-9][0-9.]*c \[' 'quillou-[0-9][0-9.]*-win32\.zip'; do
  found=$(grep -o "$form" "$readme" || true)
  [ -n "$found" ] || fail "README.md: nothing of the form '$form'"
  while read -r text; do
    [ -z "$text" ] || [[ "$text" == *" ${version}c ["* || "$text" == *"-$version-"* ]] ||
      fail "README.md: '$text' does not name $version"
  done <<<"$found"
done

[ "$status" -eq 0 ] && echo "version texts: $pages man pages and README.md say $version"
exit "$status"
