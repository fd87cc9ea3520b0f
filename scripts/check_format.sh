#!/usr/bin/env bash
# Checks that every C and C++ source is laid out as .clang-format says
# (Debian's clang-format); with --fix, rewrites the files that are not.
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # New sources count before they are added.
  mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -t files < <(find tarnwick tarnwick-gui tools -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h')
fi

if [ "${1:-}" = "--fix" ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror --style=file "${files[@]}"; then
  echo "Layout differs from .clang-format; bash scripts/check_format.sh --fix rewrites it." >&2
  exit 1
fi
