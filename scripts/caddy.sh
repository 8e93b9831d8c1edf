# Sourced by the scripts that fetch and use the tested Caddy.
# tessal_caddy_version BINARY: the release it says it is (2.11.4), or nothing.
tessal_caddy_version() { "$1" version 2>/dev/null | sed -n '1s/^v\{0,1\}\([0-9][0-9.]*\).*/\1/p'; }
