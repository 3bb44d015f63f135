#!/usr/bin/env bash
# Installs what the build needs, builds the system and runs it on a default setup.
# Until the service and window programs exist, this runs the indexing pipeline over a folder mapped as drive C:
# (default /usr/share/doc) into an encrypted index, then one search through the search core over that index.
# Usage: scripts/run.sh [FOLDER] [WORDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKR_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/bin/KRService ]; then
  exec build/bin/KRService -exec_debug
fi
folder=${1:-/usr/share/doc}
words=${2:-license}
index=${KR_INDEX_DIR:-$PWD/build/index}
rm -rf "$index"
echo "Indexing $folder (as drive C:) into $index ..."
build/bin/pipeline_bench --folder "$folder" --index "$index" --normal-priority
echo "Searching for: $words"
build/bin/search_bench --search "$words" --index "$index" | head -n 25 || true
