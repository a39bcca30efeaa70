#!/bin/sh
# Configures a gateway's access database with cxhost access put and tries it
# with cxhost access check on a fresh demo host. $1: cxhost, $2: scratch dir.
set -eu
CX="$1"
H="$2/host"
"$CX" init "$H" >/dev/null 2>&1
ok=0
expect() { # expect WANT ARGS...: the first word cxhost access check prints
  want="$1"; shift
  got=$("$CX" -d "$H" access check "$@" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then echo "FAIL: check $* gave $got, wanted $want"; ok=1; fi
}
put() { "$CX" -d "$H" access put "$@" >/dev/null; }

"$CX" -d "$H" access init >/dev/null

# jsmith: a class that prevents by default and prohibits one sender, 100 KB.
put membership 5001=closed 5000=100 5009=6 4097=DEMO 4098=PO1 4099=jsmith
put settings 5001=closed 4096=SmtpIn 32800=1 32806=1 32805=spam@bad.example 32804=friend@good.example
# mmuster: a class that allows but limits the size.
put membership 5001=small 5000=100 5009=6 4097=DEMO 4098=PO1 4099=mmuster
put settings 5001=small 4096=SmtpIn 32800=0 32806=1 32801=1 32802=100
expect 1 inbound DEMO PO1 jsmith stranger@x.example 1
expect 4 inbound DEMO PO1 jsmith spam@bad.example 1
expect 0 inbound DEMO PO1 jsmith friend@good.example 1
expect 2 inbound DEMO PO1 mmuster anyone@x.example 100
expect 0 inbound DEMO PO1 mmuster anyone@x.example 99
expect 0 inbound DEMO PO1 ops anyone@x.example 5000

# Relaying: refused on the default database, allowed after an allowed pair.
expect 1 relay a@b.example u@x.example.org
put settings 5001="  " 4096=SmtpOut 5013=1 32807="   " 32808="*.example.org"
expect 0 relay a@b.example u@x.example.org
expect 1 relay a@b.example x.example.org@evil.example
put settings 5001="  " 4096=SmtpOut 5013=1 32800=0
expect 0 relay a@b.example x.example.org@evil.example

# Outbound recipients of ops: 0, 1, 2 and 4.
put membership 5001=out 5000=100 5009=6 4097=DEMO 4098=PO1 4099=ops
put settings 5001=out 4096=SmtpOut 32800=1 32806=0 32801=1 32802=100 32804="*.partner.example" 32805=boss@rival.example 32805=boss@h.partner.example
expect 0 outbound DEMO PO1 ops a@h.partner.example 1
expect 1 outbound DEMO PO1 ops a@elsewhere.example 1
expect 2 outbound DEMO PO1 ops a@h.partner.example 100
expect 4 outbound DEMO PO1 ops boss@rival.example 1
# On both lists at one level: allowed.
expect 0 outbound DEMO PO1 ops boss@h.partner.example 1

# Changing fields of a record keeps the others; deleting a class takes its settings.
put settings 5001=small 4096=SmtpIn 32802=200
expect 0 inbound DEMO PO1 mmuster anyone@x.example 150
"$CX" -d "$H" access del class 5001=small >/dev/null 2>&1 || true
"$CX" -d "$H" access del settings 5001=small 4096=SmtpIn >/dev/null
expect 0 inbound DEMO PO1 mmuster anyone@x.example 5000
# Entries of a list and a relay pair go one by one; the record stays.
"$CX" -d "$H" access del settings 5001=closed 4096=SmtpIn 32805=spam@bad.example >/dev/null
expect 1 inbound DEMO PO1 jsmith spam@bad.example 1
expect 0 inbound DEMO PO1 jsmith friend@good.example 1
"$CX" -d "$H" access del settings 5001="  " 4096=SmtpOut 32807="   " 32808="*.example.org" >/dev/null
put settings 5001="  " 4096=SmtpOut 5013=1 32800=1
expect 1 relay a@b.example u@x.example.org
if "$CX" -d "$H" access del settings 5001=closed 4096=SmtpIn 32805=never@there.example 2>/dev/null; then
  echo "FAIL: deleting an entry that is not there succeeded"; ok=1
fi
exit $ok
