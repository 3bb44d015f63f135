#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: a normal build, an ASan+UBSan build and a
# ThreadSanitizer build. Compiler warnings are errors (KR_WERROR=OFF turns that off for a local experiment).
# Usage: [KR_JOBS=n] [KR_WERROR=ON|OFF] scripts/test.sh [normal|asan|tsan ...]  (default: all three)
#
# A failed test is run up to twice more. A test that passes only on such a retry is still a fault to fix: every one
# is listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${KR_JOBS:-$(nproc)}
werror=${KR_WERROR:-ON}
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(normal asan tsan)
status=0
retried=()
for mode in "${modes[@]}"; do
  case "$mode" in
    normal) dir=build; flags=(-DKR_BUILD_BENCH=ON) ;;
    asan)   dir=build-asan; flags=(-DKR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan)   dir=build-tsan; flags=(-DKR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  echo "=== $mode build ($dir)"
  cmake -S . -B "$dir" -G Ninja -DKR_WERROR="$werror" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
  echo "=== $mode tests"
  log="$dir/ctest-output.log"
  set +e
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3) 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  set -e
  # Every result line names the test; one that failed at least once and passed later needed a retry.
  while IFS= read -r name; do
    [ -n "$name" ] && retried+=("$mode: $name")
  done < <(awk '
    /Test +#[0-9]+: / {
      name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ \.+.*$/, "", name)
      if ($0 ~ / Passed /) passed[name] = 1; else failed[name] = 1
    }
    END { for (n in failed) if (n in passed) print n }' "$log" | sort)
done
if [ ${#retried[@]} -gt 0 ]; then
  echo "=== tests that passed only on a retry (faults to fix):"
  printf '  %s\n' "${retried[@]}"
else
  echo "=== no test needed a retry"
fi
exit $status
