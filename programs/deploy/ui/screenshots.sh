#!/usr/bin/env bash
# Takes the pictures of programs/deploy/ui/README.md: the form, the run view while a
# prompt waits, the final state, a rolled-back run and an unreachable host,
# as the browser test's run in headless Chromium shows them (run as root,
# like the tests).
#   programs/deploy/ui/screenshots.sh [BUILD_DIR]    (default: build)
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
cmake --build "$build" -j2 --target traskel_programs_deploy_ui_tests
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build/deploy/ui" && TRASKEL_SOURCE_DIR="$src" TRASKEL_UI_SHOTS="$out" \
  ./traskel_programs_deploy_ui_tests --gtest_filter='OverHTTPAndHTTPS/Browser.*/HTTP' >"$out/test.log" 2>&1) || {
  cat "$out/test.log" >&2
  exit 1
}
mkdir -p "$src/deploy/ui/screenshots"
for shot in form prompt success rolled-back unreachable; do
  cp "$out/http/$shot.png" "$src/deploy/ui/screenshots/$shot.png"
done
echo "screenshots: $src/deploy/ui/screenshots/{form,prompt,success,rolled-back,unreachable}.png"
