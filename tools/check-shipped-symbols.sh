#!/usr/bin/env bash
# Fails when an installed program carries a test seam. The rule, not a list of names:
#
# 1. Whatever exists only so tests can steer the code lives in a test-only library
#    (one built from tests/, soak/, bench/ or fuzz/) or in a namespace called
#    `testing` (wcl::testing, vcl::testing, ...). No installed ELF file may define a
#    symbol that such a library defines (and no shipped library does), nor one in a
#    `testing` namespace.
# 2. Default deny: a function or variable of shipped code that only test, soak,
#    benchmark, fuzz or demo objects use, and no shipped object refers to, is a seam
#    in the wrong place (or dead code), unless the allowlist below names it with the
#    reason it is public API.
#
# Usage: tools/check-shipped-symbols.sh [build-dir]   (default: build)
# The build dir is brought up to date (NO_BUILD=1: taken as it is; then rule 2 sees
# only the objects built so far), installed into a temporary prefix (the release
# tool's component too), and every installed ELF file is read with nm.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "check-shipped-symbols: $build is not a configured build dir" >&2
    exit 2
fi

# Shipped symbols that only non-shipped code calls, each with why it stays: a
# regular expression over the demangled name, " -- ", the reason.
allowed=(
    '^vcl::MessageBoxes::setPresenter\( -- presenter interface of the message boxes: a program that runs unattended answers them without a dialog'
    '^vcl::MessageBoxes::question\( -- toolkit API: the Yes/No box (the wizard asks with show and its own buttons)'
    '^TAdvOfficeStatusBar::Panel(Text|Width)\( -- component API: what a panel shows and how wide it is (the window only writes them)'
    '^TExeInfo::windowsName\( -- the name table of Windows versions, kept with its tests (on Linux the system name comes from os-release)'
    '^TwclBluetoothDevice::IsValidAddress\( -- Bluetooth library API: checks an address text without throwing (the window lets SetAddress throw)'
    '^TwclBluetoothDiscovery::Discovering\( -- Bluetooth library API: whether a search runs (the window tracks its own request)'
    '^Clipboard::Text\( -- toolkit API: reading the clipboard (the program only writes it)'
    '^TResourceValue::As(Boolean|Double|Int64|Integer|Single)\( -- tethering framework API: a received value of another data type (the window takes texts only)'
    '^tethering::encode\(tethering::ResourceMsg const&\) -- protocol codec: the phone side sends Resource frames (companion tests, fuzz seeds)'
    '^tethering::TetheringClient::(close|sendStream|setReceivePaused)\( -- companion client API: tests, benchmarks and the demo drive the phone side through it'
)

if [ "${NO_BUILD:-0}" != 1 ]; then
    cmake --build "$build" -j"$(nproc)" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component release >/dev/null

# Objects and libraries of the build, split by the source folder they come from.
notShipped='^(tests|soak|bench|fuzz|demo)/'
(cd "$build" && find . -path ./CMakeFiles -prune -o \( -name '*.o' -o -name '*.a' \) -type f -print) |
    sed 's|^\./||' | sort >"$work/all"
grep -E "$notShipped" "$work/all" >"$work/test-files" || true
grep -vE "$notShipped" "$work/all" >"$work/ship-files" || true

# Strong definitions (functions, data) of a set of files, mangled, one a line.
definitions() {
    while IFS= read -r f; do
        nm -g --defined-only "$build/$f" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ {print $3}'
    done | sort -u
}
grep '\.a$' "$work/test-files" | definitions >"$work/test-defs"
grep '\.o$' "$work/ship-files" | definitions >"$work/ship-defs"
comm -23 "$work/test-defs" "$work/ship-defs" >"$work/test-only-defs"

# --- Rule 1: installed files ------------------------------------------------------
failed=0
checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    name=${file#"$prefix"/}
    # A stripped file would pass without being looked at.
    if ! nm --defined-only "$file" 2>/dev/null | awk '{print $NF}' | sort -u >"$work/installed" ||
        [ ! -s "$work/installed" ]; then
        echo "check-shipped-symbols: $name has no symbol table to check" >&2
        failed=1
        continue
    fi
    {
        comm -12 "$work/installed" "$work/test-only-defs"
        c++filt <"$work/installed" | grep -E '(^|[^[:alnum:]_])testing::' || true
    } | c++filt | sort -u >"$work/found"
    if [ -s "$work/found" ]; then
        echo "check-shipped-symbols: $name carries test seams (test-only library or a testing namespace):" >&2
        sed 's/^/    /' "$work/found" >&2
        failed=1
    fi
done < <(find "$prefix" -type f -print0)

if [ "$checked" -eq 0 ]; then
    echo "check-shipped-symbols: nothing installed to check" >&2
    exit 1
fi

# --- Rule 2: shipped code only tests use -----------------------------------------
# What shipped objects refer to: undefined symbols and the targets of their
# relocations outside debug info (calls within one file, vtables, moc tables).
while IFS= read -r f; do
    nm -u "$build/$f" 2>/dev/null | awk '{print $NF}'
    readelf -rW "$build/$f" 2>/dev/null | awk '
        /^Relocation section/ { skip = ($3 ~ /debug/) }
        !skip && $3 ~ /^R_/ && NF >= 5 { print $5 }'
done < <(grep '\.o$' "$work/ship-files") | c++filt | sort -u >"$work/ship-refs"
while IFS= read -r f; do
    nm -u "$build/$f" 2>/dev/null | awk '{print $NF}'
done < <(grep '\.o$' "$work/test-files") | c++filt | sort -u >"$work/test-refs"
# Compared demangled: a constructor's or destructor's variants (C1/C2, D0/D1/D2) are one.
c++filt <"$work/ship-defs" | sort -u | comm -12 "$work/test-refs" - | comm -23 - "$work/ship-refs" >"$work/orphans"
: >"$work/unlisted"
while IFS= read -r symbol; do
    listed=0
    for entry in "${allowed[@]}"; do
        if grep -qE "${entry%% -- *}" <<<"$symbol"; then
            listed=1
            break
        fi
    done
    [ "$listed" -eq 1 ] || echo "$symbol" >>"$work/unlisted"
done <"$work/orphans"
if [ -s "$work/unlisted" ]; then
    echo "check-shipped-symbols: shipped code that only tests, soak runs, benchmarks, fuzzers or the demo use" >&2
    echo "  (move the hook to test-only code or a testing namespace, call it from the program, or allow it above):" >&2
    sed 's/^/    /' "$work/unlisted" >&2
    failed=1
fi

# An entry nothing needs any more goes, so the list stays the reviewed few (with
# NO_BUILD=1 the build may lack the objects that need it: then only a notice).
for entry in "${allowed[@]}"; do
    grep -qE "${entry%% -- *}" "$work/orphans" && continue
    if [ "${NO_BUILD:-0}" = 1 ]; then
        echo "check-shipped-symbols: note: allowlist entry matches nothing here: ${entry%% -- *}" >&2
    else
        echo "check-shipped-symbols: allowlist entry matches nothing; remove it: ${entry%% -- *}" >&2
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "shipped symbols: no test seam in the $checked installed programs;" \
    "$(wc -l <"$work/orphans") shipped symbols only tests use, each allowed with its reason"
