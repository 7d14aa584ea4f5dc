#!/usr/bin/env bash
# A shipped executable carries no debug sections of its own, and names the file beside
# it that holds them.
# Usage: stripped_test.sh OBJDUMP EXE...
set -u
objdump=$1
shift
status=0
for exe in "$@"; do
  name=$(basename "$exe")
  sections=$("$objdump" -h "$exe" | awk '{print $2}')
  if grep -q '^\.debug_' <<<"$sections"; then
    echo "$name: still has debug sections"
    status=1
  fi
  if ! grep -q '^\.gnu_debuglink$' <<<"$sections"; then
    echo "$name: no .gnu_debuglink"
    status=1
  fi
  if ! "$objdump" -h "$exe.debug" 2>/dev/null | awk '{print $2}' | grep -q '^\.debug_info$'; then
    echo "$name: $name.debug is missing or has no debug information"
    status=1
  fi
  [ $status = 0 ] && echo "ok: $name is stripped; $name.debug holds its debug information"
done
exit $status
