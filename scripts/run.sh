#!/usr/bin/env bash
# Installs what the build needs, builds the system and runs it on a default setup.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/bin/KRService ]; then
  exec build/bin/KRService -exec_debug "$@"
fi
echo "Built; the programs are in build/bin:"
ls build/bin
