#!/bin/sh
# tests/no_terminal_test.sh EVALUATE_DICTIONARY_TEST
#
# The progress test where no pseudo-terminal can be had, as in a minimal
# chroot: /dev/ptmx is hidden under /dev/null in a mount namespace of this
# test's own. It must skip and say why, not fail. Without root or mount
# namespaces this test itself skips (status 77).
test_binary="$1"
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: hiding /dev/ptmx needs root and a mount namespace"
  exit 77
fi
out="$(unshare -m sh -c 'mount --bind /dev/null /dev/ptmx && exec "$0" \
  --gtest_filter=EvaluateDictionaryTest.ShowsProgressOnATerminalOnly' \
  "$test_binary" 2>&1)"
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || exit 1
printf '%s\n' "$out" |
  grep -q 'needs a pseudo-terminal, and none can be had here (' || exit 1
printf '%s\n' "$out" |
  grep -q '^\[  SKIPPED \] EvaluateDictionaryTest.ShowsProgressOnATerminalOnly' ||
  exit 1
