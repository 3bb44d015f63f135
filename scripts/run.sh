#!/usr/bin/env bash
# Installs what the build needs, builds the system and opens the search window on a search.
# With the service program built, it installs and starts KRService on the default drive table; otherwise it indexes
# FOLDER (default /usr/share/doc), mapped as drive C:, into the index folder the window reads. Then it runs
# "KRGUI /s WORDS" (default: license). Without a display it says so and runs the same search without a window.
# Usage: scripts/run.sh [FOLDER] [WORDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKR_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"
folder=${1:-/usr/share/doc}
words=${2:-license}
if [ -x build/bin/KRService ]; then
  build/bin/KRService -i || true
  if [ -x build/bin/krsc ]; then build/bin/krsc start KRService || true; fi
  app=""
else
  # The window's application folder of this run: config.db (its IndexPath is this folder), the log and the index.
  app=$PWD/build/run
  rm -rf "$app"
  mkdir -p "$app"
  export KR_APP_DIR=$app KR_DRIVES="C=$(cd "$folder" && pwd)"
  echo "Indexing $folder (as drive C:) into $app ..."
  build/bin/pipeline_bench --folder "$folder" --index "$app" --normal-priority
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the search window on: $words"
  exec build/bin/KRGUI /s "$words"
fi
echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): searching without a window for: $words"
build/bin/search_bench --search "$words" --index "${app:-$PWD/build/bin}" | head -n 25 || true
