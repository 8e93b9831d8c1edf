# Sourced by scripts/run (and by the test of this set-up): run as root,
# Debian's Chromium refuses to start without --no-sandbox, so the desktop's
# browser fails for every page the app opens (the sign-in first). For one run,
# tessal_root_browser_start makes that Chromium, without its sandbox and with
# a profile of its own under the run's scratch folder, the http and https
# handler of this HOME; tessal_root_browser_stop puts back what was there.
# xdg-open takes the HOME's handler before BROWSER, so BROWSER alone would not
# do. Another user's browser is left as it is.

tessal_root_browser_entry=tessal-run-chromium.desktop
tessal_root_browser_profile=
tessal_root_browser_replaced=()

# The HOME's own default for a type, as xdg-mime reads it: the value in the
# [Default Applications] group of the user's mimeapps.list.
tessal_root_browser_default() {
  local list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  [ -f "$list" ] || return 0
  awk -v prefix="$1=" '
    index($0, "[Default Applications]") == 1 { group = 1; next }
    index($0, "[") == 1 { group = 0 }
    group && index($0, prefix) == 1 { print substr($0, length(prefix) + 1); exit }
  ' "$list"
}

# tessal_root_browser_start SCRATCH: registers the handler and says so in one
# line; fails (changing nothing) when not root, without a display or without
# Chromium.
tessal_root_browser_start() {
  local scratch=$1 chromium type previous
  [ "$(id -u)" = 0 ] || return 1
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return 1
  chromium=$(command -v chromium) || return 1
  # xdg-open splits the entry's command line at white space and reads no quotes.
  case "$scratch" in
    /*) ;;
    *) return 1 ;;
  esac
  case "$scratch$chromium" in
    *[[:space:]%\"\'\\\`\$]*) return 1 ;;
  esac
  tessal_root_browser_profile="$scratch/chromium-profile"
  mkdir -p "$tessal_root_browser_profile"
  local applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  mkdir -p "$applications"
  cat >"$applications/$tessal_root_browser_entry" <<ENTRY
[Desktop Entry]
Type=Application
Name=Chromium (this run of Tessal, as root)
Exec=$chromium --user-data-dir=$tessal_root_browser_profile --no-sandbox --no-first-run --disable-background-networking --disable-component-update --disable-sync %U
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
ENTRY
  tessal_root_browser_replaced=()
  for type in x-scheme-handler/http x-scheme-handler/https; do
    previous=$(tessal_root_browser_default "$type")
    # A run that ended without undoing leaves its own entry, not the user's.
    [ "$previous" = "$tessal_root_browser_entry" ] && previous=
    tessal_root_browser_replaced+=("$type=$previous")
    xdg-mime default "$tessal_root_browser_entry" "$type"
  done
  echo "run: as root, Chromium starts only without its sandbox: for this run, the pages the app opens go to" \
    "Debian's Chromium with --no-sandbox and a profile of its own in $tessal_root_browser_profile" \
    "(this HOME's http/https handler until the run ends)"
}

# Puts back the HOME's handlers and removes the profile, unless the browser
# still runs in it (the app never ends a browser it opened).
tessal_root_browser_stop() {
  [ -n "$tessal_root_browser_profile" ] || return 0
  local list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list" item type previous lock
  for item in "${tessal_root_browser_replaced[@]}"; do
    type=${item%%=*}
    previous=${item#*=}
    [ "$(tessal_root_browser_default "$type")" = "$tessal_root_browser_entry" ] || continue
    if [ -n "$previous" ]; then
      xdg-mime default "$previous" "$type"
    else
      sed --follow-symlinks -i "\\|^$type=$tessal_root_browser_entry\$|d" "$list"
    fi
  done
  rm -f "${XDG_DATA_HOME:-$HOME/.local/share}/applications/$tessal_root_browser_entry"
  # Chromium's lock names the host and the browser's pid.
  lock=$(readlink "$tessal_root_browser_profile/SingletonLock" 2>/dev/null || true)
  if [ -n "$lock" ] && kill -0 "${lock##*-}" 2>/dev/null; then
    echo "run: the browser of this run is still open; its profile stays in $tessal_root_browser_profile"
  else
    rm -rf "$tessal_root_browser_profile"
  fi
  tessal_root_browser_profile=
}
