# Sourced by scripts/run (and by the test of this choice). Run as root,
# Debian's Chromium refuses to start without --no-sandbox, so where this
# HOME's web browser is Chromium, or it names none, the pages the app opens
# (the sign-in first) would fail. tessal_root_browser_choose PRIVATE then
# sets tessal_root_browser, a BROWSER value that scripts/run gives the app
# alone: Debian's Chromium without its sandbox, with a profile in the run's
# private folder PRIVATE. Nothing in the HOME changes, so a killed run
# leaves nothing that another program would start; a HOME whose browser
# runs as root (Firefox ESR does, with its sandbox) keeps it.

tessal_root_browser=

# One word of a BROWSER command, quoted as the app splits them.
tessal_browser_word() {
  local quote="'" escaped="'\\''"
  printf "'%s'" "${1//$quote/$escaped}"
}

# The desktop entry this HOME opens a type with, as xdg-mime reads it (the
# first of a list).
tessal_root_browser_handler() {
  local handler
  handler=$(xdg-mime query default "$1" 2>/dev/null || true)
  printf '%s' "${handler%%;*}"
}

# tessal_root_browser_choose PRIVATE: chooses the browser and says so in one
# line; fails (choosing none) when not root, when BROWSER is set already,
# without a display, without Chromium, where the HOME's http or https
# handler is another browser, or where PRIVATE is no private folder of this
# user's.
tessal_root_browser_choose() {
  local private=$1 chromium type handler profile
  tessal_root_browser=
  [ "$(id -u)" = 0 ] || return 1
  [ -z "${BROWSER:-}" ] || return 1
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return 1
  chromium=$(command -v chromium) || return 1
  for type in x-scheme-handler/http x-scheme-handler/https; do
    handler=$(tessal_root_browser_handler "$type")
    case "$handler" in
      "" | chromium.desktop) ;;
      *) return 1 ;;
    esac
  done
  # Chromium takes a profile of another owner's as root: only a folder of
  # this user's that no one else may enter holds it. BROWSER is a list
  # separated by ":".
  [ -d "$private" ] && [ ! -L "$private" ] && [ -O "$private" ] || return 1
  [ "$(stat -c %a "$private")" = 700 ] || return 1
  case "$private$chromium" in
    *:*) return 1 ;;
  esac
  profile="$private/chromium-profile"
  # Chromium keeps its crash reports under XDG_CONFIG_HOME whatever the
  # profile: they go to the run's folder too, not this HOME's ~/.config.
  mkdir -m 0700 -p "$private/config" || return 1
  tessal_root_browser="env $(tessal_browser_word "XDG_CONFIG_HOME=$private/config") $(tessal_browser_word "$chromium")"
  tessal_root_browser+=" --no-sandbox $(tessal_browser_word "--user-data-dir=$profile")"
  tessal_root_browser+=" --no-first-run --disable-background-networking --disable-component-update --disable-sync %s"
  echo "run: as root, Chromium starts only without its sandbox: Tessal's own pages open in such a Chromium," \
    "with a profile of its own in $profile; close that browser when you are done." \
    "Other programs' links and this HOME's settings stay as they are."
}

# Removes the run's profile and the browser's own settings (its crash
# reports), unless the browser still runs in it (the app never ends a
# browser it opened).
tessal_root_browser_leave() {
  local profile="$1/chromium-profile" lock
  # Chromium's lock names the host and the browser's pid.
  lock=$(readlink "$profile/SingletonLock" 2>/dev/null || true)
  if [ -n "$lock" ] && kill -0 "${lock##*-}" 2>/dev/null; then
    echo "run: the browser of this run is still open, so its profile stays in $profile;" \
      "once that browser is closed, remove it with the run's folder: rm -rf $1"
    return 0
  fi
  rm -rf "$profile" "$1/config"
}
