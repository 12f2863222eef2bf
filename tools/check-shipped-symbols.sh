#!/usr/bin/env bash
# Fails when an installed program carries a test seam. Hooks that exist only so tests
# can steer the code live in test-support libraries, which nothing installed links.
# Usage: tools/check-shipped-symbols.sh [build-dir]   (default: build)
# The build dir is brought up to date (NO_BUILD=1: taken as it is), installed into a
# temporary prefix (the release tool's component too), and every installed ELF file
# is read with nm -C.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "check-shipped-symbols: $build is not a configured build dir" >&2
    exit 2
fi

# Names that only tests, soak runs and benchmarks may use (tests/support and the
# hooks they replaced).
seams=(
    MessageBoxSpy
    setTimings
    setInquiryUnitMs
    'wcl::testing'
    searchRequested
    searchPending
    runFormCreate
    'TfmVelkor::Options'
)

if [ "${NO_BUILD:-0}" != 1 ]; then
    cmake --build "$build" -j"$(nproc)" >/dev/null
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component release >/dev/null

pattern=$(printf '%s\n' "${seams[@]}" | paste -sd'|')
failed=0
checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    name=${file#"$prefix"/}
    # A stripped file would pass without being looked at.
    if ! symbols=$(nm -C "$file" 2>/dev/null) || [ -z "$symbols" ]; then
        echo "check-shipped-symbols: $name has no symbol table to check" >&2
        failed=1
        continue
    fi
    if found=$(grep -E "$pattern" <<<"$symbols"); then
        echo "check-shipped-symbols: $name carries test seams:" >&2
        sed 's/^/    /' <<<"$found" >&2
        failed=1
    fi
done < <(find "$prefix" -type f -print0)

if [ "$checked" -eq 0 ]; then
    echo "check-shipped-symbols: nothing installed to check" >&2
    exit 1
fi
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "shipped symbols: no test seam in the $checked installed programs"
