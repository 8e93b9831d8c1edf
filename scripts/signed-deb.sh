# Sourced by scripts/fetch-caddy.
#
# tessal_signed_deb DIR LISTS DEB PACKAGE VERSION KEYRING
#   Makes DIR (which must not exist yet) for this user alone and puts at
#   DIR/PACKAGE.deb a copy of DEB whose SHA-256 is the one given for PACKAGE
#   VERSION of this machine's architecture by a Packages index in LISTS
#   (apt's Dir::State::Lists), that index's own SHA-256 being in its suite's
#   InRelease, signed by a key of KEYRING (an absolute path). Fails, saying
#   why, otherwise.
#
# Run as root, apt fetches as its own user _apt, who owns the downloaded file
# and could still write it (through its folder, a link or an open
# descriptor) after apt checked it. So every check here reads this user's
# own copies in DIR, and what passed is the copy that gets unpacked. A copy,
# not a move: a moved file is the same file, as writable as before.
tessal_signed_deb() {
  local dir=$1 lists=$2 deb=$3 package=$4 version=$5 keyring=$6
  local arch inrelease suite index path sum want sums=
  arch=$(dpkg --print-architecture) || return 1
  mkdir -m 0700 "$dir" || return 1
  mkdir -m 0700 "$dir/gnupg"
  for inrelease in "$lists"/*_InRelease; do
    [ -f "$inrelease" ] || continue
    suite=${inrelease##*/}
    suite=${suite%InRelease}
    cp -- "$inrelease" "$dir/InRelease"
    rm -f "$dir/Release"
    # As apt does: one good signature by a key of the keyring, none bad.
    # Another signature by a key the keyring lacks (the next release's) is
    # no reason to refuse. Only the signed text (--output) is read on.
    gpgv --homedir "$dir/gnupg" --keyring "$keyring" --status-fd 3 --output "$dir/Release" \
      "$dir/InRelease" 3>"$dir/status" 2>/dev/null || true
    if ! grep -q '^\[GNUPG:\] GOODSIG ' "$dir/status" || grep -q '^\[GNUPG:\] BADSIG ' "$dir/status"; then
      echo "${inrelease##*/} has no good signature by a key of $keyring, so its suite is not used" >&2
      continue
    fi
    for index in "$lists/$suite"*_binary-"$arch"_Packages; do
      [ -f "$index" ] || continue
      # deb.debian.org_debian_dists_sid_main_binary-amd64_Packages is
      # main/binary-amd64/Packages in sid's InRelease.
      path=${index##*/}
      path=${path#"$suite"}
      path=${path//_//}
      cp -- "$index" "$dir/Packages"
      sum=$(sha256sum <"$dir/Packages" | cut -d' ' -f1)
      want=$(awk -v path="$path" '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == path { print $1 }' \
        "$dir/Release")
      if [ "$sum" != "$want" ]; then
        echo "${index##*/} has SHA-256 $sum, but its signed InRelease gives ${want:-none} for $path" >&2
        return 1
      fi
      sums+=$(awk -v RS= -v p="$package" -v v="$version" -v a="$arch" '
        index($0, "Package: " p "\n") == 1 {
          n = split($0, l, "\n"); ver = ar = sha = ""
          for (i = 1; i <= n; i++) {
            if (l[i] ~ /^Version: /) ver = substr(l[i], 10)
            else if (l[i] ~ /^Architecture: /) ar = substr(l[i], 15)
            else if (l[i] ~ /^SHA256: /) sha = substr(l[i], 9)
          }
          if (ver == v && (ar == a || ar == "all") && sha != "") print sha
        }' "$dir/Packages")$'\n'
    done
  done
  rm -f "$dir/InRelease" "$dir/Release" "$dir/Packages"
  if [ -z "${sums//$'\n'/}" ]; then
    echo "no signed index in $lists gives $package $version for $arch" >&2
    return 1
  fi
  cp -- "$deb" "$dir/$package.deb"
  sum=$(sha256sum <"$dir/$package.deb" | cut -d' ' -f1)
  if ! grep -qxF -- "$sum" <<<"$sums"; then
    rm -f "$dir/$package.deb"
    echo "${deb##*/} has SHA-256 $sum, but the signed index gives ${sums//$'\n'/ }for $package $version" >&2
    return 1
  fi
}
