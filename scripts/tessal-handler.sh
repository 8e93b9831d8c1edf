# Sourced by scripts/run (and by the test of it). The browser's sign-in
# comes back as a "tessal:" address, which the browser hands to xdg-open:
# the bundle's launcher entry makes the app its handler. Nothing of the
# user's own settings changes for it: `xdg-mime default` would rewrite the
# whole ~/.config/mimeapps.list (a link there becomes a file of its own, and
# its mode 0644), so the association goes into the applications folder's
# own mimeapps.list, beside the entry, which xdg-mime reads after the
# user's.

# tessal_register_handler ENTRY: installs the launcher entry ENTRY as
# tessal.desktop and makes it the handler of tessal: addresses, where it is
# not so yet.
tessal_register_handler() {
  local source=$1 apps list
  apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  cmp -s "$source" "$apps/tessal.desktop" || install -D -m 0644 "$source" "$apps/tessal.desktop"
  [ "$(xdg-mime query default x-scheme-handler/tessal 2>/dev/null)" = tessal.desktop ] && return 0
  list="$apps/mimeapps.list"
  if [ ! -e "$list" ]; then
    printf '[Default Applications]\nx-scheme-handler/tessal=tessal.desktop\n' >"$list"
  else
    # Into its [Default Applications] section, in place (a link stays one,
    # the mode stays), any earlier tessal line of that section replaced.
    local edited
    edited=$(awk '
      /^\[/ { inside = ($0 == "[Default Applications]") }
      inside && /^x-scheme-handler\/tessal=/ { next }
      { print }
      inside && $0 == "[Default Applications]" && !done { print "x-scheme-handler/tessal=tessal.desktop"; done = 1 }
      END { if (!done) { print "[Default Applications]"; print "x-scheme-handler/tessal=tessal.desktop" } }
    ' "$list") || return 1
    printf '%s\n' "$edited" >"$list"
  fi
  local answer
  answer=$(xdg-mime query default x-scheme-handler/tessal 2>/dev/null) || answer=
  [ "$answer" = tessal.desktop ] && return 0
  # Settings read before that folder's name another handler: only then is
  # the user's own list changed, as the sign-in cannot come back otherwise,
  # and the change is told once xdg-mime answers Tessal's. A query that
  # failed or named nothing changes nothing.
  if [ -n "$answer" ]; then
    xdg-mime default tessal.desktop x-scheme-handler/tessal || true
    if [ "$(xdg-mime query default x-scheme-handler/tessal 2>/dev/null)" = tessal.desktop ]; then
      echo "run: tessal: addresses went to $answer; this HOME's mimeapps.list now sends them to Tessal" >&2
      return 0
    fi
  fi
  echo "run: xdg-mime does not name Tessal's entry for tessal: addresses (it names ${answer:-none}), so the" \
    "browser's sign-in may not come back to the app; docs/desktop-app.md says how to set it by hand" >&2
}

# tessal_opener_data_home PRIVATE: xdg-open (xdg-utils 1.1.3) splits the
# folders it looks for launcher entries in at white space, so under a HOME
# whose path holds one it misses tessal.desktop and the sign-in never comes
# back. Where the data folder's path holds white space, this sets
# tessal_data_home to a link to it without any, in the run's private folder
# PRIVATE, for the app alone (its browser's xdg-open inherits it).
tessal_opener_data_home() {
  local private=$1 data=${XDG_DATA_HOME:-$HOME/.local/share}
  tessal_data_home=
  case "$data" in
    *[[:space:]]*) ;;
    *) return 0 ;;
  esac
  case "$private" in
    *[[:space:]]*) return 1 ;;
  esac
  ln -s "$data" "$private/data-home" && tessal_data_home="$private/data-home"
}
