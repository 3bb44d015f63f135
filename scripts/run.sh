#!/usr/bin/env bash
# Installs what the build needs, builds the system and opens the search window on a search.
# With the service program built, it installs KRService from this build (replacing the installation of another
# build), starts it on the default drive table, leaves it running and prints where its files are and how to stop
# and remove it. Without KRService it indexes FOLDER (default /usr/share/doc), mapped as drive C:, into the index
# folder the window reads. Then it runs "KRGUI /s WORDS" (default: license). Without a display it says so and runs
# the same search without a window.
# Usage: scripts/run.sh [FOLDER] [WORDS]   (FOLDER is used only without KRService)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKR_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"
bin=$PWD/build/bin
folder=${1:-/usr/share/doc}
words=${2:-license}

if [ -x "$bin/KRService" ] && [ -x "$bin/krsc" ]; then
  # An installed KRService (of this build or another) is stopped and removed first; its program may be elsewhere.
  if "$bin/krsc" query KRService >/dev/null 2>&1; then
    echo "Replacing the installed KRService ..."
    "$bin/krsc" stop KRService >/dev/null 2>&1 || true
    "$bin/krsc" delete KRService
  fi
  "$bin/KRService" -i
  "$bin/krsc" start KRService
  # The application folder (KRService's and the window's): KR_APP_DIR, else the program's folder when writable,
  # else the user's data folder.
  if [ -n "${KR_APP_DIR:-}" ]; then app=$KR_APP_DIR
  elif [ -w "$bin" ]; then app=$bin
  else app=${XDG_DATA_HOME:-$HOME/.local/share}/koriva
  fi
  cat <<EOT

KRService runs on the default drive table (the root file system is C:; KR_DRIVES or drives.conf change that).
  settings:    $app/config.db
  log:         $app/KRSLog.db
  index:       one encrypted <letter>.db per drive in the folder of the setting IndexPath (by default $app)
  status:      $bin/krsc query KRService
  stop:        $bin/krsc stop KRService
  uninstall:   $bin/krsc stop KRService, then $bin/KRService -u

EOT
else
  # The window's application folder of this run: config.db (its IndexPath is this folder), the log and the index.
  app=$PWD/build/run
  rm -rf "$app"
  mkdir -p "$app"
  export KR_APP_DIR=$app KR_DRIVES="C=$(cd "$folder" && pwd)"
  echo "Indexing $folder (as drive C:) into $app ..."
  "$bin/pipeline_bench" --folder "$folder" --index "$app" --normal-priority
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the search window on: $words"
  exec "$bin/KRGUI" /s "$words"
fi
echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): searching without a window for: $words"
# A service that has just started has indexed little: search again every 2 s for up to a minute until the words are
# found, then show that search.
out=""
for _ in $(seq 30); do
  out=$("$bin/search_bench" --search "$words" --index "$app" 2>&1 || true)
  grep -q '^count: [1-9]' <<<"$out" && break
  echo "  nothing found yet; the service is indexing ..."
  sleep 2
done
head -n 25 <<<"$out"
