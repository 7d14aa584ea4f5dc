#!/usr/bin/env bash
# The executable may import only from KnownDLLs (which Windows always loads from the
# system folder), so no DLL planted beside it, say in a Downloads folder, is ever loaded,
# and it needs no DLL of the toolchain's.
# DENY lists KnownDLLs an executable must still not import (user32 for the agent: it has
# no window, and under Wine user32 doubles the time to start).
# Usage: [DENY="a.dll b.dll"] imports_test.sh OBJDUMP EXE...
set -u
deny=" ${DENY:-} "
objdump=$1
shift
# The KnownDLLs of Windows 10 and 11, and ntdll, which the loader maps before anything else.
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll
shlwapi.dll user32.dll wldap32.dll ws2_32.dll ntdll.dll "
known=$(echo $known)
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | tr -d '\r')
  if [ -z "$dlls" ]; then
    echo "$exe: no import table found"
    status=1
    continue
  fi
  for d in $dlls; do
    case "$deny" in
      *" $d "*) echo "$(basename "$exe") imports $d, which it must not"; status=1; continue ;;
    esac
    case " $known " in
      *" $d "*) echo "ok: $(basename "$exe") imports $d" ;;
      *) echo "$(basename "$exe") imports $d, which is not a KnownDLL"; status=1 ;;
    esac
  done
done
exit $status
