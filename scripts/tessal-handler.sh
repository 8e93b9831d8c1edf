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
  [ "$(xdg-mime query default x-scheme-handler/tessal 2>/dev/null)" = tessal.desktop ] && return 0
  # The user's own settings name another handler: only then are they
  # changed, as the sign-in cannot come back otherwise.
  echo "run: this HOME's mimeapps.list names another handler of tessal: addresses; it is set to Tessal's" >&2
  xdg-mime default tessal.desktop x-scheme-handler/tessal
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
