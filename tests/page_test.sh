#!/usr/bin/env bash
# Runs page_test.js under Node.js; skipped (77) where Node.js is missing.
#   page_test.sh BUILD_DIR SOURCE_DIR
node=$(command -v node || command -v nodejs || true)
[ -n "$node" ] || { echo "skipped: Node.js is missing (apt-get install nodejs, or make deps)"; exit 77; }
exec "$node" "${0%/*}/page_test.js" "$@"
