#!/usr/bin/env bash
# One clock for everything: engine and stand-in code reads time only through
# the stand-in's clock (cxenv1a/clock.cpp is the one place that may ask the system).
set -u
top=${1:-.}
cd "$top" || exit 2
hits=$(grep -rnE '\btime\(|[^_a-z]sleep\(|usleep\(|sleep_for|sleep_until|system_clock|steady_clock|gettimeofday|clock_gettime|nanosleep' \
  --include='*.cpp' --include='*.h' \
  cxenv1a engine hostmsg access inetconv services ldap convert drivers tools 2>/dev/null \
  | grep -v -E '^cxenv1a/clock\.cpp:|// clock-ok' || true)
if [ -n "$hits" ]; then
  echo "time read outside the stand-in's clock:"
  echo "$hits"
  exit 1
fi
exit 0
