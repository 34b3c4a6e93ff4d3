#!/usr/bin/env bash
# Runs the C++ tests under ASan and UBSan (build-asan), then each fuzz target for a fixed
# number of runs from its seed corpus (build-fuzz, clang with libFuzzer).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"

# clang 14 cannot compile std::expected from libstdc++ 12; clang 16 can.
vorn_install_packages clang-16 libclang-rt-16-dev

ASAN_BUILD=${VORN_ASAN_BUILD:-$VORN_ROOT/build-asan}
FUZZ_BUILD=${VORN_FUZZ_BUILD:-$VORN_ROOT/build-fuzz}
FUZZ_RUNS=${VORN_FUZZ_RUNS:-2000}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

echo "== C++ tests under ASan and UBSan"
vorn_build "$ASAN_BUILD" -Dpython=false -Dtests=true -Dbench=false \
  -Db_sanitize=address,undefined -Dbuildtype=debug
meson test -C "$ASAN_BUILD" --suite core --print-errorlogs --num-processes "$(nproc)"

echo "== Fuzz targets, $FUZZ_RUNS runs each"
if [ ! -f "$FUZZ_BUILD/build.ninja" ]; then
  # fuzzer-no-link instruments the core for coverage; the macro lets libstdc++ 12 offer
  # std::expected to a clang that has the feature but reports an older value for it.
  CXX=clang++-16 meson setup "$FUZZ_BUILD" "$VORN_ROOT" -Dfuzz=true -Dpython=false -Dtests=false \
    -Db_sanitize=address,undefined -Db_lundef=false \
    -Dcpp_args='-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined'
fi
ninja -C "$FUZZ_BUILD"
for target in urdf config retarget; do
  dict=()
  [ -f "$VORN_ROOT/fuzz/$target.dict" ] && dict=("-dict=$VORN_ROOT/fuzz/$target.dict")
  work=$(mktemp -d)
  # New inputs go to a scratch directory; the seed corpus in the tree stays as committed.
  status=0
  "$FUZZ_BUILD/fuzz/fuzz_$target" -runs="$FUZZ_RUNS" -seed=1 -max_len=4096 -timeout=60 \
    -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" "$work" "$VORN_ROOT/fuzz/corpus/$target" \
    >"$work.log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "fuzz_$target failed (exit $status)"
    exit 1
  fi
  rm -f "$work.log"
  echo "fuzz_$target: ok"
done
