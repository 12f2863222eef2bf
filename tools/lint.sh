#!/usr/bin/env bash
# lint.sh: runs clang-tidy with the checked-in .clang-tidy over the shipped code (not
# tests, benchmarks, soak or fuzz) using build/compile_commands.json. Any finding fails.
# Reuses build/ when tools/test.sh already built it; otherwise configures and builds it
# (the sources include moc output and the window's generated ui header).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${LINT_BUILD_DIR:-$top/build}
"$top/tools/install-deps.sh"
"$top/tools/build.sh" "$dir" -DSARNAVEL_WERROR=ON
shipped='app|ui|radio|devices|tethering|update|platform|companion'
mapfile -t files < <(python3 - "$dir/compile_commands.json" "$top" "$shipped" <<'PY'
import json, re, sys
db, top, shipped = sys.argv[1:]
pattern = re.compile(re.escape(top) + "/(" + shipped + ")/.*\\.cpp$")
print("\n".join(sorted({e["file"] for e in json.load(open(db)) if pattern.match(e["file"])})))
PY
)
[ "${#files[@]}" -gt 0 ] || { echo "lint: no shipped sources in $dir/compile_commands.json" >&2; exit 1; }
# GCC-only warning flags in the database mean nothing to clang.
printf '%s\n' "${files[@]}" |
  xargs -P"$(nproc)" -n1 clang-tidy -p "$dir" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-unknown-warning-option 2> >(grep -v "warnings generated" >&2) ||
  { echo "lint: clang-tidy findings above (configuration: .clang-tidy)" >&2; exit 1; }
echo "lint: ${#files[@]} files, no findings"
