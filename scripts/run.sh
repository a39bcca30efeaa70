#!/usr/bin/env bash
# Starts the gateway in the foreground on the demo host, which is made once
# in demo/ (ignored by git). Extra arguments go to tolvane.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
demo="$top/demo"
gw="$demo/gateways/tolvane"
if [ ! -d "$demo" ]; then
  # init prints the demo users' password once and the gateway directory last
  out=$("$bin/cxhost" init "$demo")
  echo "$out"
  gw=$(printf '%s\n' "$out" | tail -n 1)
fi
if [ ! -d "$gw" ]; then
  echo "demo/ holds no gateway directory; remove it to make a new demo host" >&2
  exit 1
fi
# A stop by Ctrl-C or SIGTERM ends with the signal-stop status 0x52; for the
# operator at this front door that is an ordinary end.
set +e
"$bin/tolvane" "/home=$gw" "$@"
rc=$?
[ "$rc" -eq 82 ] && exit 0
exit "$rc"
