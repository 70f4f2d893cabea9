#!/usr/bin/env bash
# Draws each example's run with vmtrace --svg and takes a screenshot of the
# picture in headless Chromium, so that it can be looked at as a browser
# shows it. Fails if Chromium cannot render one.
#   screenshots.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "screenshots.sh: chromium is missing: apt-get install chromium"; exit 1; }
cd "$(dirname "$0")/../examples"
for example in */; do
  name=${example%/}
  [ -f "$name/input" ] || continue  # embed/ is a program, not an image
  (cd "$name" && "$build/vmtrace" --summary --svg "$out/$name.svg" >/dev/null)
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1300,760 \
    --screenshot="$out/$name.png" "file://$out/$name.svg" >/dev/null 2>&1
  [ -s "$out/$name.png" ] || { echo "no screenshot of $name"; exit 1; }
  echo "$out/$name.png"
done
