#!/usr/bin/env bash
# The set-up on a fresh machine, with dpkg-query, apt-get and id replaced
# by fakes on PATH (the machine itself is left alone):
#   setup_test.sh SOURCE_DIR packages   .ci/setup and the Makefile's use of it
#   setup_test.sh SOURCE_DIR xbyak      a configuration without Xbyak
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

packages() {
  mkdir -p "$scratch/bin"
  # Installed: the packages listed in $scratch/installed.
  cat > "$scratch/bin/dpkg-query" <<'FAKE'
#!/bin/sh
for p; do :; done
grep -qx "$p" "$FAKE_DIR/installed" && { printf 'install ok installed'; exit 0; }
echo "dpkg-query: no packages found matching $p" >&2; exit 1
FAKE
  cat > "$scratch/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >> "$FAKE_DIR/apt"
FAKE
  printf '#!/bin/sh\necho "$FAKE_UID"\n' > "$scratch/bin/id"
  chmod +x "$scratch/bin/"*
  export FAKE_DIR=$scratch PATH="$scratch/bin:$PATH"
  unset DEBIAN_FRONTEND
  printf 'cmake\ng++\n' > "$scratch/installed"

  # Nothing missing: nothing said, nothing installed.
  : > "$scratch/apt"
  out=$(FAKE_UID=0 "$source/.ci/setup" cmake g++ 2>&1) || fail "setup failed with nothing missing"
  [ -z "$out" ] || fail "output with nothing missing: $out"
  [ ! -s "$scratch/apt" ] || fail "apt-get called with nothing missing"

  # As root: one update, then one install of exactly the missing ones.
  out=$(FAKE_UID=0 "$source/.ci/setup" cmake libxbyak-dev g++ dpkg-dev 2>&1) || fail "setup failed as root"
  [ "$out" = "installing the Debian packages vmnet needs: libxbyak-dev dpkg-dev" ] || fail "root said: $out"
  printf '%s\n' "DEBIAN_FRONTEND= update -q" \
    "DEBIAN_FRONTEND=noninteractive install -y -q --no-install-recommends libxbyak-dev dpkg-dev" |
    cmp -s - "$scratch/apt" || fail "apt-get as root: $(cat "$scratch/apt")"

  # Any other user: the exact command, a failure, nothing installed.
  : > "$scratch/apt"
  status=0
  out=$(FAKE_UID=1000 "$source/.ci/setup" cmake libxbyak-dev 2>&1) || status=$?
  [ "$status" = 1 ] || fail "not root: status $status"
  grep -qxF "run as root:  apt-get update && apt-get install -y --no-install-recommends libxbyak-dev" <<<"$out" ||
    fail "not root said: $out"
  [ ! -s "$scratch/apt" ] || fail "apt-get called by a user who is not root"

  # make build stops there, before configuring anything; it asks for Xbyak
  # unless VMNET_COMPILE=OFF.
  cp -r "$source/Makefile" "$source/.ci" "$scratch/"
  status=0
  out=$(cd "$scratch" && FAKE_UID=1000 make --no-print-directory build 2>&1) || status=$?
  [ "$status" != 0 ] || fail "make build went on without its packages"
  grep -q "apt-get install -y --no-install-recommends .*libxbyak-dev" <<<"$out" || fail "make build said: $out"
  [ ! -e "$scratch/build" ] || fail "make build configured without its packages"
  printf 'make\ncmake\nninja-build\ng++\nlibgtest-dev\n' > "$scratch/installed"
  plan=$(cd "$scratch" && make -n --no-print-directory build VMNET_COMPILE=OFF)
  grep -q "^.ci/setup .*libgtest-dev" <<<"$plan" || fail "make -n build: $plan"
  ! grep -q "libxbyak-dev" <<<"$plan" || fail "VMNET_COMPILE=OFF still needs Xbyak: $plan"
  grep -q -- "-DVMNET_COMPILE=OFF" <<<"$plan" || fail "VMNET_COMPILE=OFF not passed on: $plan"
  # The browser and Node.js come with make deps, and make test goes without
  # them (their test is skipped).
  plan=$(cd "$scratch" && make -n --no-print-directory deps)
  grep -q "^.ci/setup .*chromium" <<<"$plan" && grep -q "^.ci/setup .*nodejs" <<<"$plan" || fail "make -n deps: $plan"
  plan=$(cd "$scratch" && make -n --no-print-directory test)
  grep -q "^.ci/setup " <<<"$plan" || fail "make -n test: $plan"
  ! grep -q "chromium\|nodejs" <<<"$plan" || fail "make test needs the browser: $plan"
  echo "setup: installs only what is missing, as root only"
}

xbyak() {
  # Xbyak is looked for only where it cannot be.
  hide=(-DCMAKE_FIND_ROOT_PATH="$scratch/empty" -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DBUILD_TESTING=OFF)
  status=0
  cmake -S "$source" -B "$scratch/on" "${hide[@]}" > "$scratch/log" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "configured without Xbyak and without VMNET_COMPILE=OFF"
  grep -q "Xbyak.*is missing" "$scratch/log" && grep -q "libxbyak-dev" "$scratch/log" || fail "$(cat "$scratch/log")"
  grep -q "VMNET_COMPILE=OFF" "$scratch/log" || fail "$(cat "$scratch/log")"
  cmake -S "$source" -B "$scratch/off" "${hide[@]}" -DVMNET_COMPILE=OFF > "$scratch/log" 2>&1 ||
    fail "VMNET_COMPILE=OFF without Xbyak: $(cat "$scratch/log")"
  echo "a configuration without Xbyak stops unless VMNET_COMPILE=OFF"
}

"$2"
