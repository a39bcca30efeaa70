#!/usr/bin/env bash
# Starts the gateway in the foreground on the demo host, which is made once
# in demo/ (ignored by git), with the host's delivery daemon (cxhost serve)
# beside it: the daemon files what the gateway puts into qmcsin into the
# users' mailboxes and is stopped when the gateway ends, on every path.
# The gateway receives Internet mail by SMTP and serves the demo mailboxes
# by POP3 on loopback: ports 25 and 110 as root, else 2525 and 1110. Extra arguments go to tolvane. TOLVANE_DEMO names another
# demo directory, TOLVANE_BIN another build.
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
  echo "demo/ holds no gateway directory; remove it to make a new demo host" >&2
  exit 1
fi
# The demo listens on loopback only.
export CXENV_TCP_BIND="${CXENV_TCP_BIND:-127.0.0.1}"
if [ "$(id -u)" -ne 0 ]; then
  export CXENV_TCP_PORT_SMTP="${CXENV_TCP_PORT_SMTP:-2525}"
  export CXENV_TCP_PORT_POP3="${CXENV_TCP_PORT_POP3:-1110}"
fi
smtp_at="$CXENV_TCP_BIND${CXENV_TCP_PORT_SMTP:+:$CXENV_TCP_PORT_SMTP}"
pop3_at="$CXENV_TCP_BIND${CXENV_TCP_PORT_POP3:+:$CXENV_TCP_PORT_POP3}"
if [ -f "$demo/demo-password" ]; then
  pw_hint='$(cat '"$demo"'/demo-password)'
else
  pw_hint='$CXHOST_DEMO_PASSWORD'  # the host was made with the password set
fi
echo "Send Internet mail to a demo user with"
echo "  swaks --server $smtp_at --from you@example.org --to jsmith@demo.example --header 'Subject: Hello' --body 'Hi there'"
echo "(or file an item with"
echo "  $bin/cxhost -d $demo store put DEMO PO1 jsmith --from DEMO/PO1/mmuster --subject Hello --body 'Hi there')"
echo "then read the mailbox with"
echo "  curl pop3://DEMO.PO1.jsmith:$pw_hint@$pop3_at/1"
serve_pid=""
gw_pid=""
stop_serve() {
  if [ -n "$serve_pid" ]; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=""
  fi
}
trap stop_serve EXIT
# The daemon's lines go to demo/serve.log: the terminal is the gateway's.
"$bin/cxhost" -d "$demo" serve >>"$demo/serve.log" 2>&1 &
serve_pid=$!
# The gateway runs as a child (not exec'd, so that this script can stop the
# daemon after it); SIGTERM is handed on to it, Ctrl-C reaches it directly.
set +e
"$bin/tolvane" "/home=$gw" /smtp /pop3 "$@" <&0 &
gw_pid=$!
trap 'kill -TERM "$gw_pid" 2>/dev/null' TERM
trap 'kill -INT "$gw_pid" 2>/dev/null' INT
wait "$gw_pid"
rc=$?
# A trapped signal ends the wait early: wait again for the gateway's own end.
while kill -0 "$gw_pid" 2>/dev/null; do
  wait "$gw_pid"
  rc=$?
done
stop_serve
# A stop by Ctrl-C or SIGTERM ends with the signal-stop status 0x52; for the
# operator at this front door that is an ordinary end.
[ "$rc" -eq 82 ] && exit 0
exit "$rc"
