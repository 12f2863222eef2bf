#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from the checked-in .clang-format style.
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format: every C++ file follows .clang-format"
