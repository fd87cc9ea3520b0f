#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB) from the Release build in
# build/release, the one the benchmarks use, and prints the package's path:
# build/release/packages/tarnwick_<version>_<arch>.deb. Everything else it
# prints goes to standard error, so `deb=$(bash scripts/package.sh)` works.
# With --build-only it builds what goes into the package and stops.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"

bash "$root/scripts/setup.sh" >&2

# The same settings as scripts/bench.sh, repeated so that either script can run first.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_SANITIZE=OFF \
  -DTARNWICK_BUILD_GUI=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=ON -DTARNWICK_TEST_PROBE=OFF >&2
# cpack installs what is built; the benchmarks that share this build are not needed here.
ninja -C "$build" -j"$(nproc)" tarnwick_package_contents >&2
[ "${1:-}" = "--build-only" ] && exit 0

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >&2)
rm -rf "$build/packages/_CPack_Packages"

deb=("$build"/packages/*.deb)
[ ${#deb[@]} -eq 1 ] && [ -f "${deb[0]}" ] || { echo "package.sh: no single .deb in $build/packages" >&2; exit 1; }
echo "${deb[0]}"
