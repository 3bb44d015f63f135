#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: a normal build, an ASan+UBSan build and a
# ThreadSanitizer build. Usage: [KR_JOBS=n] scripts/test.sh [normal|asan|tsan ...]  (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${KR_JOBS:-$(nproc)}
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(normal asan tsan)
status=0
for mode in "${modes[@]}"; do
  case "$mode" in
    normal) dir=build; flags=(-DKR_BUILD_BENCH=ON) ;;
    asan)   dir=build-asan; flags=(-DKR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan)   dir=build-tsan; flags=(-DKR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  echo "=== $mode build ($dir)"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
  echo "=== $mode tests"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3); then status=1; fi
done
exit $status
