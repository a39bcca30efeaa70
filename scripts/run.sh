#!/usr/bin/env bash
# Starts the gateway on the demo host. Until the engine runs, says what it would start.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
demo="$top/demo"
if [ -x "$bin/cxhost" ] && [ ! -d "$demo" ]; then
  "$bin/cxhost" init "$demo"
fi
if [ -x "$bin/tolvane" ] && [ -d "$demo" ]; then
  exec "$bin/tolvane" "/home=$demo/gateway"
fi
echo "tolvane is not built yet: it would start on the demo host in $demo"
