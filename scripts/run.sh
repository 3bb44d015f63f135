#!/usr/bin/env bash
# Installs what the build needs, builds the system, installs KRService from this build (replacing the installation
# of another build) and starts it on the default drive table. The service keeps running; the script prints where
# its files are and how to stop and remove it.
# While the service program is not built, it runs the indexing pipeline over a folder mapped as drive C: (default
# /usr/share/doc) into an encrypted index, then one search through the search core over that index.
# Usage: [KR_JOBS=n] scripts/run.sh [FOLDER] [WORDS]   (FOLDER and WORDS are used only without KRService; KR_JOBS
# sets the build's job count)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKR_BUILD_BENCH=ON >/dev/null
cmake --build build -j "${KR_JOBS:-$(nproc)}"
bin=$PWD/build/bin

if [ -x "$bin/KRService" ] && [ -x "$bin/krsc" ]; then
  # An installed KRService (of this build or another) is stopped and removed first; its program may be elsewhere.
  if "$bin/krsc" query KRService >/dev/null 2>&1; then
    echo "Replacing the installed KRService ..."
    "$bin/krsc" stop KRService >/dev/null 2>&1 || true
    "$bin/krsc" delete KRService
  fi
  "$bin/KRService" -i
  "$bin/krsc" start KRService
  # The application folder: KR_APP_DIR, else the program's folder when writable, else the user's data folder.
  if [ -n "${KR_APP_DIR:-}" ]; then app=$KR_APP_DIR
  elif [ -w "$bin" ]; then app=$bin
  else app=${XDG_DATA_HOME:-$HOME/.local/share}/koriva
  fi
  cat <<EOF

KRService runs on the default drive table (the root file system is C:; KR_DRIVES or drives.conf change that).
  settings:    $app/config.db
  log:         $app/KRSLog.db
  index:       one encrypted <letter>.db per drive in the folder of the setting IndexPath (by default $app)
  status:      $bin/krsc query KRService
  search:      $bin/search_bench --search WORDS --index $app
  stop:        $bin/krsc stop KRService
  uninstall:   $bin/krsc stop KRService, then $bin/KRService -u
EOF
  exit 0
fi

folder=${1:-/usr/share/doc}
words=${2:-license}
index=${KR_INDEX_DIR:-$PWD/build/index}
rm -rf "$index"
echo "Indexing $folder (as drive C:) into $index ..."
build/bin/pipeline_bench --folder "$folder" --index "$index" --normal-priority
echo "Searching for: $words"
build/bin/search_bench --search "$words" --index "$index" | head -n 25 || true
