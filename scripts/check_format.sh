#!/usr/bin/env bash
# Every hand-written C++ file is formatted with the checked-in .clang-format.
# Generated files say so on their first line ("do not edit") and are left out,
# as are build directories. Fix a failure with `clang-format -i FILE`.
set -u
top=${1:-.}
cd "$top" || exit 2
# The tree was formatted with this major version; another one lays some lines out otherwise.
cf=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$cf" ]; then
  echo "clang-format is not installed (scripts/deps.sh installs it)"
  exit 1
fi
files=()
while IFS= read -r -d '' f; do
  f=${f#./}
  head -n 1 "$f" | grep -qi 'do not edit' && continue
  files+=("$f")
done < <(find . \( -name '.git' -o -name 'build' -o -name 'build-*' \) -prune -o \
           -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "no C++ files found under $top"
  exit 1
fi
# One run over all files; each misformatted place is reported as "FILE:LINE:COL: error: ...".
out=$("$cf" --style=file --dry-run --Werror "${files[@]}" 2>&1 >/dev/null)
rc=$?
mapfile -t bad < <(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [ $rc -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  echo "$cf failed:"
  printf '%s\n' "$out" | head -20
  exit 1
fi
if [ ${#bad[@]} -ne 0 ]; then
  echo "not formatted with .clang-format (run: $cf -i FILE):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
exit 0
