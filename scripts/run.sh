#!/usr/bin/env bash
# Starts the gateway in the foreground on the demo host, which is made once
# in demo/ (ignored by git). Extra arguments go to tolvane.
# TOLVANE_DEMO (another demo folder) and TOLVANE_BIN (another build) are for tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="${TOLVANE_BIN:-$top/build/bin}"
demo="${TOLVANE_DEMO:-$top/demo}"
gw="$demo/gateways/tolvane"
if [ ! -d "$demo" ]; then
  # init prints the demo users' password once (and keeps it in
  # demo/demo-password, mode 0600) and the gateway directory last
  out=$("$bin/cxhost" init "$demo")
  echo "$out"
  gw=$(printf '%s\n' "$out" | tail -n 1)
fi
if [ ! -d "$gw" ]; then
  echo "$demo holds no gateway directory; remove it to make a new demo host" >&2
  exit 1
fi
# The gateway runs as a child, not by exec, so that the demo's delivery
# daemon can run beside it later; the script hands SIGTERM and SIGINT on and
# waits for the gateway to write its stop lines. Its standard input stays the
# terminal (a background job would get /dev/null).
set +e
"$bin/tolvane" "/home=$gw" "$@" <&0 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null' TERM
trap 'kill -INT "$pid" 2>/dev/null' INT
trap 'kill -HUP "$pid" 2>/dev/null' HUP
# A trapped signal ends a wait early; wait again until the gateway is gone.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
done
wait "$pid"
rc=$?
trap - TERM INT HUP
# A stop by Ctrl-C or SIGTERM ends with the signal-stop status 0x52; for the
# operator at this front door that is an ordinary end.
[ "$rc" -eq 82 ] && exit 0
exit "$rc"
