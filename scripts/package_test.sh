#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: unpacked into
# a temporary root, the file list, ownership, the desktop entry, the AppStream
# file, the manual page and the programs themselves; then a DESTDIR install,
# and lintian. Leaves nothing behind but the package in build/release.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"

deb="$(bash "$root/scripts/package.sh")"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

expected="usr/bin/tarnwick-gui
usr/bin/tarnwick-relay-sim
usr/share/applications/com.larkspan.tarnwick.desktop
usr/share/doc/tarnwick/changelog.gz
usr/share/doc/tarnwick/copyright
usr/share/icons/hicolor/128x128/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/256x256/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/32x32/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/48x48/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/512x512/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/64x64/apps/com.larkspan.tarnwick.png
usr/share/icons/hicolor/scalable/apps/com.larkspan.tarnwick.svg
usr/share/man/man1/tarnwick-gui.1.gz
usr/share/metainfo/com.larkspan.tarnwick.metainfo.xml"

files_under() { (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort; }

# --- The control fields.
for field in Package Version Architecture Maintainer Description Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
done
[ "$(dpkg-deb -f "$deb" Package)" = tarnwick ] || fail "package name is not tarnwick"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not the project's $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 fonts-dejavu-core; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
pass "control fields (Depends: $depends)"

# --- Contents: exactly the expected files, owned by root, with the usual modes.
dpkg-deb -x "$deb" "$tmp/root"
if [ "$(files_under "$tmp/root")" = "$expected" ]; then
  pass "file list"
else
  fail "file list differs:"
  diff <(echo "$expected") <(files_under "$tmp/root") >&2 || true
fi
owners="$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
[ -z "$owners" ] || fail "entries not owned by root: $owners"
modes="$(dpkg-deb -c "$deb" | awk '{ m = $1; p = $6 }
  m ~ /^d/ && m != "drwxr-xr-x" { print }
  m ~ /^-/ && p ~ /\/usr\/bin\// && m != "-rwxr-xr-x" { print }
  m ~ /^-/ && p !~ /\/usr\/bin\// && m != "-rw-r--r--" { print }')"
[ -z "$modes" ] || fail "unusual permissions: $modes"
[ -z "$owners$modes" ] && pass "ownership root/root and permissions"

# --- The programs: no path into the build tree, no sanitizer runtime, and they
# start with the system's library path alone.
for exe in tarnwick-gui tarnwick-relay-sim; do
  dyn="$(readelf -d "$tmp/root/usr/bin/$exe")"
  if grep -Eq 'RPATH|RUNPATH' <<<"$dyn"; then fail "$exe has an RPATH: $(grep -E 'RPATH|RUNPATH' <<<"$dyn")"; fi
  if grep -Eq 'NEEDED.*(asan|ubsan)' <<<"$dyn"; then fail "$exe is built with sanitizers"; fi
  if strings -a "$tmp/root/usr/bin/$exe" | grep -qF "$root/build"; then fail "$exe names the build tree"; fi
  if strings -a "$tmp/root/usr/bin/$exe" | grep -qF "Test probe"; then fail "$exe holds the test probe"; fi
done
help="$(cd "$tmp" && env -i PATH=/usr/bin:/bin HOME="$tmp" timeout 30 "$tmp/root/usr/bin/tarnwick-gui" --help)" ||
  fail "tarnwick-gui --help failed"
[ "$(head -n 1 <<<"$help")" = "Level II market depth viewer" ] || fail "tarnwick-gui --help printed: $help"
(cd "$tmp" && env -i PATH=/usr/bin:/bin timeout 30 "$tmp/root/usr/bin/tarnwick-relay-sim" --help >/dev/null) ||
  fail "tarnwick-relay-sim --help failed"
pass "programs run from the unpacked root"

# --- Desktop entry: valid, and launches the program with no field code.
desktop="$tmp/root/usr/share/applications/com.larkspan.tarnwick.desktop"
if out="$(desktop-file-validate "$desktop" 2>&1)" && [ -z "$out" ]; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate: $out"
fi
[ "$(grep '^Exec=' "$desktop")" = "Exec=tarnwick-gui" ] || fail "desktop entry Exec: $(grep '^Exec=' "$desktop")"

# --- The icons: each bitmap is the size its folder names, and the scalable
# one renders (through the same image loader the desktop uses).
icons="$tmp/root/usr/share/icons/hicolor"
for size in 32 48 64 128 256 512; do
  got="$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' \
    "$icons/${size}x${size}/apps/com.larkspan.tarnwick.png")"
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
if gdk-pixbuf-thumbnailer -s 64 "$icons/scalable/apps/com.larkspan.tarnwick.svg" "$tmp/svg.png" && [ -s "$tmp/svg.png" ]; then
  pass "icons at their sizes; the SVG renders"
else
  fail "the SVG icon does not render"
fi

# --- AppStream metadata, and the release it names is this version.
metainfo="$tmp/root/usr/share/metainfo/com.larkspan.tarnwick.metainfo.xml"
if out="$(appstreamcli validate --no-net "$metainfo" 2>&1)"; then
  pass "appstreamcli validate --no-net"
else
  fail "appstreamcli validate: $out"
fi
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
zcat "$tmp/root/usr/share/doc/tarnwick/changelog.gz" | head -n 1 | grep -q "^tarnwick ($version) " ||
  fail "changelog does not start with version $version"

# --- Manual page: renders without warnings and lists exactly the options of --help.
page="$tmp/root/usr/share/man/man1/tarnwick-gui.1.gz"
if rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$tmp/man.err")" &&
  [ ! -s "$tmp/man.err" ] && grep -q "tarnwick-gui - Level II market depth viewer" <<<"$rendered"; then
  pass "man -l renders"
else
  fail "man -l: $(cat "$tmp/man.err")"
fi
if python3 "$root/tarnwick-gui/native/tests/manpage_test.py" "$tmp/root/usr/bin/tarnwick-gui" "$page" >"$tmp/manpage.out"; then
  pass "manual page lists the options of --help"
else
  fail "manual page and --help differ: $(cat "$tmp/manpage.out")"
fi

# --- A staged install writes only below DESTDIR: with a prefix that exists
# nowhere, every file lands under DESTDIR/prefix, the prefix itself stays
# absent, and CMake's record names nothing outside the prefix.
prefix="$tmp/prefix"
DESTDIR="$tmp/stage" cmake --install "$build" --prefix "$prefix" >/dev/null
staged="$(files_under "$tmp/stage$prefix")"
[ "$staged" = "$(sed 's|^usr/||' <<<"$expected")" ] || fail "DESTDIR install differs from the package: $staged"
[ "$(files_under "$tmp/stage")" = "$(sed "s|^|${prefix#/}/|" <<<"$staged")" ] || fail "DESTDIR install wrote outside the prefix"
[ ! -e "$prefix" ] || fail "DESTDIR install wrote into the prefix itself: $(find "$prefix")"
outside="$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)"
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
[ -z "$outside" ] && [ ! -e "$prefix" ] && pass "DESTDIR install"

# --- lintian: no errors (warnings are printed for the record).
if out="$(timeout 600 lintian --fail-on error "$deb" 2>&1)"; then
  pass "lintian${out:+ (notes: $(tr '\n' ';' <<<"$out"))}"
else
  fail "lintian: $out"
fi

echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
