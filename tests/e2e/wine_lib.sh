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
