#!/usr/bin/env bash
# The project installs like a Debian tool: `cmake --install` puts the
# programs, their man pages, the completion and the desktop entry under a
# prefix, and `cpack -G DEB` makes a package whose dependencies are Debian
# packages, which lintian passes and whose programs run from where it
# unpacks them.
#   package_test.sh BUILD_DIR GRIDS
set -euo pipefail
build=$1 grids=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/vellara-batch bin/vellara-lines share/man/man1/vellara-batch.1.gz share/man/man1/vellara-lines.1.gz \
         share/bash-completion/completions/vellara-batch share/bash-completion/completions/vellara-lines \
         share/doc/vellara/copyright; do
  [ -e "$work/prefix/$f" ] || fail "cmake --install left out $f"
done
if [ -e "$build/driver/vellara" ]; then
  for f in bin/vellara share/applications/vellara.desktop share/icons/hicolor/scalable/apps/vellara.svg \
           share/man/man1/vellara.1.gz; do
    [ -e "$work/prefix/$f" ] || fail "cmake --install left out $f"
  done
fi
zcat "$work/prefix/share/man/man1/vellara-batch.1.gz" >"$work/page.1"
grep -q 'slope' "$work/page.1" || fail "the man page lacks the options"

(cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
deb=$(ls "$work"/cpack/vellara_*.deb)
dpkg-deb -c "$deb" >"$work/contents"
grep -q './usr/bin/vellara-batch' "$work/contents" || fail "the package lacks /usr/bin/vellara-batch"
# Every dependency is a package Debian has.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g; /^$/d' | while read -r p; do
  apt-cache show "$p" >/dev/null 2>&1 || dpkg-query -W "$p" >/dev/null 2>&1 || fail "dependency $p is not a Debian package"
done
if command -v lintian >/dev/null; then
  report=$(lintian --suppress-tags running-with-root-privileges "$deb" 2>&1 || true)
  echo "$report"
  if echo "$report" | grep -q '^E:'; then fail "lintian found errors"; fi
fi
# Unpacked into a throw-away root, the programs run.
dpkg-deb -x "$deb" "$work/root"
[[ "$("$work/root/usr/bin/vellara-batch" --version)" == "vellara-batch "* ]] || fail "vellara-batch --version"
[[ "$("$work/root/usr/bin/vellara-lines" --version)" == "vellara-lines "* ]] || fail "vellara-lines --version"
"$work/root/usr/bin/vellara-batch" "$grids/om_float.grd" "$work/out.grd" -q || fail "vellara-batch did not run"
[ "$(stat -c %s "$work/out.grd")" = "$(stat -c %s "$grids/om_float.grd")" ] || fail "the output has the wrong size"
echo "package: $(basename "$deb"), $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
