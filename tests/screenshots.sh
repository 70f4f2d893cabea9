#!/usr/bin/env bash
# Draws each example's run with vmtrace --svg, a run that fails and a
# long one, and takes a screenshot of each picture in headless Chromium, so
# that it can be looked at as a browser shows it; and shoots the ring
# example's page (vmtrace --html), a machine picked. Fails if Chromium
# cannot render one.
#   screenshots.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$(dirname "$0")/..")
mkdir -p "$2"
out=$(realpath "$2")
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "screenshots.sh: chromium is missing: apt-get install chromium"; exit 1; }
# The browser's own state goes to a fresh folder, removed at the end; as
# root it runs only without its sandbox.
profile=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$profile" "$work"' EXIT
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)

shoot() {  # NAME [FILE [HEIGHT]]: $out/FILE (NAME.svg) to $out/NAME.png
  timeout 120 "$browser" --headless "${sandbox[@]}" --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" --hide-scrollbars \
    --window-size=1300,"${3:-720}" --screenshot="$out/$1.png" "file://$out/${2:-$1.svg}" >/dev/null 2>&1 || true
  [ -s "$out/$1.png" ] || { echo "no screenshot of $1"; exit 1; }
  echo "$out/$1.png"
}

cd "$(dirname "$0")/../examples"
for example in */; do
  name=${example%/}
  [ -f "$name/input" ] || continue  # embed/ is a program, not an image
  (cd "$name" && "$build/vmtrace" --summary --svg "$out/$name.svg" --html "$out/$name.html" >/dev/null)
  shoot "$name"
done
shoot ring-page "ring.html#machine=12" 980

# A ring whose machine 7 halts once the second round reaches it.
cat >"$work/failed.asm" <<'EOF'
        in me
        in x
        jnz me, #wait
        add #1, #0, y
send:   add me, #1, to
        eq to, #50, t
        jz t, #next
        out #255
        out #0
        out y
        jz #0, #wait
next:   out to
        out #1
        out y
wait:   in x
        eq x, #-1, t
        jnz t, #wait
        in y
        eq me, #7, t
        jz t, #go
        add n, #1, n
        eq n, #2, t
        jnz t, #stop
go:     add y, me, y
        jz #0, #send
stop:   halt
me: .word 0
x: .word 0
y: .word 0
to: .word 0
t: .word 0
n: .word 0
EOF
"$build/vmasm" "$work/failed.asm" >"$work/input"
(cd "$work" && "$build/vmtrace" --summary --svg "$out/failed.svg" >/dev/null 2>&1) || true
shoot failed

# Five million turns: a counter passed round the ring, one hop a turn.
{ echo "limit = 5000000"; cat "$source/tests/images/counter.asm"; } >"$work/long.asm"
"$build/vmasm" "$work/long.asm" >"$work/input"
(cd "$work" && "$build/vmtrace" --summary --svg "$out/long.svg" >/dev/null)
shoot long
