#!/usr/bin/env bash
# The project installs like a Debian tool: `cmake --install` puts the
# programs, their man pages, the completion and the desktop entry under a
# prefix, and `cpack -G DEB` makes a package whose dependencies are Debian
# packages, which lintian passes and whose programs run from where it
# unpacks them. What scripts/run.sh builds is enough to install, and the man
# pages carry the release's date.
#   package_test.sh BUILD_DIR GRIDS
set -euo pipefail
build=$1 grids=$2
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Every file of the build tree that the install rules copy is made by the
# targets scripts/run.sh builds (the README's "Installing" follows run.sh).
if [ -f "$build/build.ninja" ]; then
  targets=$(sed -n 's/^cmake --build .*--target //p' "$source/scripts/run.sh")
  [ -n "$targets" ] || fail "scripts/run.sh names no targets to build"
  # Every node of the targets' dependency graph, as a path under the build.
  # shellcheck disable=SC2086
  ninja -C "$build" -t graph $targets | sed -n 's/.*label="\([^"]*\)".*/\1/p' | sed "s|^\([^/]\)|$build/\1|" >"$work/made"
  find "$build" -name cmake_install.cmake -exec grep -oh "FILES \"$build/[^\"]*\"" {} + | sed 's/^FILES "//; s/"$//' |
    sort -u | while read -r needed; do
      grep -qxF "$needed" "$work/made" || fail "cmake --install needs ${needed#"$build"/}, which scripts/run.sh does not build"
    done
fi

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
# The date of the changelog's latest entry, as a man page shows it.
released=$(sed -n 's/^ -- .*>  //p' "$source/packaging/changelog" | head -1)
month=$(LC_ALL=C date -u -d "$released" '+%B %Y')
for page in "$work"/prefix/share/man/man1/*.1.gz; do
  th=$(zcat "$page" | grep -m1 '^\.TH')
  [[ "$th" == *"\"$month\""* ]] || fail "$(basename "$page") is dated otherwise than the release ($month): $th"
done

(cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
deb=$(ls "$work"/cpack/vellara_*.deb)
dpkg-deb -c "$deb" >"$work/contents"
grep -q './usr/bin/vellara-batch' "$work/contents" || fail "the package lacks /usr/bin/vellara-batch"
# Completion needs bash-completion to load it.
dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/(.*//; s/ //g' | grep -qx bash-completion ||
  fail "the package does not recommend bash-completion"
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
