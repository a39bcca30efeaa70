#!/usr/bin/env bash
# Starts the gateway on the demo host. Until the engine runs, says what it would start.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
demo="$top/demo"
gw="$demo/gateways/tolvane"
if [ -x "$bin/cxhost" ] && [ ! -d "$demo" ]; then
  # init prints the gateway directory as its last line
  out=$("$bin/cxhost" init "$demo")
  echo "$out"
  gw=$(printf '%s\n' "$out" | tail -n 1)
fi
if [ -x "$bin/tolvane" ] && [ -d "$gw" ]; then
  exec "$bin/tolvane" "/home=$gw"
fi
echo "tolvane is not built yet: it would start on the demo host in $demo"
