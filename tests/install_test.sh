#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package and
# unpacks it into a scratch root; in both, the installed vmnet must give the
# ring example's expected output, and every manual page must format without
# a warning.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check() {  # root: the installed tree (bin/ and share/man/ in it)
  local root=$1
  for tool in vmnet vmasm vmdis vmtrace; do
    test -x "$root/bin/$tool" || { echo "missing $root/bin/$tool"; exit 1; }
  done
  # Every page of man/, in its section.
  for source_page in "$source"/man/*.[1-9]; do
    local name section page
    name=$(basename "$source_page")
    section=${name##*.}
    page="$root/share/man/man$section/$name"
    test -f "$page" || { echo "missing $page"; exit 1; }
    if command -v groff >/dev/null; then
      warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
      test -z "$warnings" || { echo "$name: $warnings"; exit 1; }
    fi
  done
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
dpkg -x "$deb" "$scratch/root"
check "$scratch/root/usr"
echo "installed and packaged: $(basename "$deb")"
