#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package and
# unpacks it into a scratch root; in both, the installed vmnet must give the
# ring example's expected output, and every manual page must format without
# a warning. The package must also be policy-clean: versioned Depends,
# stripped programs, its copyright and changelog, and no error from lintian.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in groff lintian readelf dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "$tool is missing (make deps installs it)"
done

check() {  # root: the installed tree (bin/ and share/man/ in it)
  local root=$1
  for tool in vmnet vmasm vmdis vmtrace vmdbg; do
    test -x "$root/bin/$tool" || fail "missing $root/bin/$tool"
  done
  local pages=0
  for page in "$source"/man/*.[17]; do
    local name section
    name=$(basename "$page")
    section=${name##*.}
    local installed=$root/share/man/man$section/$name.gz
    test -f "$installed" || fail "missing $installed"
    zcat "$installed" | cmp -s - "$page" || fail "$installed is not $page"
    warnings=$(zcat "$installed" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
    test -z "$warnings" || fail "$name: $warnings"
    pages=$((pages + 1))
  done
  test "$pages" -ge 4 || fail "only $pages manual pages"
  grep -q "^License: Expat" "$root/share/doc/vmnet/copyright" || fail "no licence in the copyright file"
  mkdir -p "$scratch/run"
  cp "$source/examples/ring/input" "$scratch/run/input"
  (cd "$scratch/run" && "$root/bin/vmnet") > "$scratch/out"
  cmp "$scratch/out" "$source/examples/ring/expected"
  "$root/bin/vmasm" "$source/examples/ring/ring.asm" | cmp - "$source/examples/ring/input"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check "$scratch/prefix"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/vmnet_*_amd64.deb)
dpkg-deb -x "$deb" "$scratch/root"
check "$scratch/root/usr"
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eq "(^|, )libc6 \(>= [0-9.]+\)" <<<"$depends" || fail "Depends: $depends"
grep -Eq "(^|, )libstdc\+\+6 \(>= [0-9.]+\)" <<<"$depends" || fail "Depends: $depends"
for tool in vmnet vmasm vmdis vmtrace vmdbg; do
  ! readelf -S "$scratch/root/usr/bin/$tool" | grep -q "\.symtab" || fail "$tool is not stripped"
done
zcat "$scratch/root/usr/share/doc/vmnet/changelog.Debian.gz" | head -1 | grep -q "^vmnet ($(dpkg-deb -f "$deb" Version))" ||
  fail "changelog.Debian.gz does not start with this version"
errors=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep "^E:" || true)
test -z "$errors" || fail "lintian: $errors"
echo "installed and packaged: $(basename "$deb")"
