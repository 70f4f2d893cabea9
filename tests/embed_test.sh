#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds examples/embed
# against that tree alone, the way an outside program would: with its CMake
# package (find_package(vmnet)), or with its pkg-config file. The program
# must print each example's expected lines, and on a missing file report
# the path with status 1.
#   embed_test.sh BUILD_DIR SOURCE_DIR cmake|pkg-config
set -euo pipefail
build=$1
source=$2
how=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" --component Development >/dev/null
# Nothing of the source or build tree may be needed.
test -f "$scratch/prefix/include/vmnet/vmnet.hpp"
test ! -e "$scratch/prefix/bin/vmnet"
case $how in
  cmake)
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S "$source/examples/embed" -B "$scratch/build" "${generator[@]}" \
      -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$scratch/build" >/dev/null
    program=$scratch/build/embed
    ;;
  pkg-config)
    flags=$(PKG_CONFIG_PATH=$(dirname "$(find "$scratch/prefix" -name vmnet.pc)") \
            PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs vmnet)
    # shellcheck disable=SC2086
    ${CXX:-c++} -std=c++20 -O2 -o "$scratch/embed" "$source/examples/embed/embed.cpp" $flags
    program=$scratch/embed
    ;;
  *) echo "embed_test.sh: cmake or pkg-config, not $how"; exit 2 ;;
esac

for example in ring chatter; do
  "$program" "$source/examples/$example/input" > "$scratch/out"
  cmp "$scratch/out" "$source/examples/$example/expected"
done
status=0
"$program" "$scratch/none" 2> "$scratch/err" || status=$?
test "$status" = 1
printf 'vmnet: cannot read %s: No such file or directory\n' "$scratch/none" | cmp - "$scratch/err"
echo "embedded through $how: ring and chatter as expected"
