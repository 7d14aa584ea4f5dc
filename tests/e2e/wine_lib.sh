# Shared by the end-to-end tests that run the Windows programs in a Wine prefix of their
# own. Source it, then call use_wine_prefix (or wine_env, and make_wine_prefix later).

# wine_env PREFIX [OVERRIDES]: the programs this script starts run in PREFIX, with Wine's
# own messages off and its .NET and HTML add-ons never looked for (or with the DLL
# overrides OVERRIDES instead). Sets $wine and $wineserver.
wine_env() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES=${2:-mscoree,mshtml=}
  wine=/usr/lib/wine/wine64
  wineserver=/usr/lib/wine/wineserver
}

# make_wine_prefix: makes $WINEPREFIX when it doesn't exist yet. Tests that share a prefix
# may start together: one makes it while the others wait on its lock.
make_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1
      "$wineserver" -w
    fi
  ) 9>"$WINEPREFIX.lock"
}

# use_wine_prefix PREFIX [OVERRIDES]: wine_env, then make_wine_prefix.
use_wine_prefix() {
  wine_env "$@"
  make_wine_prefix
}

# fresh_wineserver: ends the prefix's Wine server and waits until it is gone, so that the
# next program starts a new one (and the prefix's services with it).
fresh_wineserver() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
}

# hold_with_event_log DRIVER NAME: a fresh server whose services the service driver's
# "hold" keeps running, with the event log's channel on: Wine prints each ReportEvent to
# the standard error of the program that started the services, here $work/wine.err. Sets
# $hold_pid; fails the test (the script's wait_until and fail) when the services don't start.
hold_with_event_log() {
  fresh_wineserver
  WINEDEBUG=err+eventlog,warn+eventlog,trace+eventlog "$wine" "$1" hold "$2" 600000 \
    >/dev/null 2>"$work/wine.err" &
  hold_pid=$!
  wait_until 60 grep -q "starting Event Log Service" "$work/wine.err" ||
    fail "the prefix's services didn't start"
}

# events: what was written to the event log since hold_with_event_log, "TYPE TEXT" per
# entry, TYPE being err, warn or trace, the text as Wine prints it (quotes and backslashes
# escaped).
events() {
  sed -nE 's/^[0-9a-f]+:(err|warn|trace):eventlog:ReportEventW L"(.*)"\r?$/\1 \2/p' "$work/wine.err"
}
