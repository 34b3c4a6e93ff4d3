#!/usr/bin/env bash
# Builds the benchmarks and the Python module, runs them all and writes the figures as JSON
# under bench-out/: the per-configuration table of the C++ solve (retarget_bench), the
# Python call overhead (bench/bench_python.py) and the kinematics and optimizer micro
# benchmarks (Google Benchmark). Every table is also printed.
#
# Environment: VORN_BENCH_BUILD (build directory, default build-bench), VORN_BENCH_PASSES
# (passes per configuration, default 15), VORN_BENCH_CALLGRIND=0 to skip the instruction
# counts (which need valgrind and take a few minutes).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"

BUILD=${VORN_BENCH_BUILD:-$VORN_ROOT/build-bench}
PASSES=${VORN_BENCH_PASSES:-15}
OUT=$VORN_ROOT/bench-out
PYTHON=/usr/bin/python3

vorn_install_packages "${VORN_PACKAGES[@]}"

echo "== Build"
vorn_build "$BUILD" -Dbench=true -Dtests=false -Dpython=true -Dbuildtype=release
# The module and its resources, laid out as installed, outside the source tree.
STAGE=$BUILD/bench-stage
rm -rf "$STAGE"
meson install -C "$BUILD" --destdir "$STAGE" --quiet >/dev/null
SITE=$(dirname "$(find "$STAGE" -type d -name vorn_py -print -quit)")
export PYTHONPATH=$SITE

mkdir -p "$OUT"
echo "== Load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== Human motion for every shipped configuration"
(cd "$OUT" && "$PYTHON" -P "$VORN_ROOT/bench/bench_python.py" export "$OUT/motion")

echo "== C++: every configuration along the motion"
"$BUILD/bench/retarget_bench" "$OUT/motion/manifest.txt" --passes "$PASSES" --out "$OUT/retarget.json"

echo "== Python call overhead"
(cd "$OUT" && "$PYTHON" -P "$VORN_ROOT/bench/bench_python.py" overhead "$OUT/retarget.json" "$OUT/python.json" \
  --passes "$PASSES")
if [ "${VORN_BENCH_CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null; then
  (cd "$OUT" && "$PYTHON" -P "$VORN_ROOT/bench/bench_python.py" callgrind "$OUT/motion/manifest.txt" \
    "$OUT/retarget.json" "$OUT/python_callgrind.json" \
    vector/vorn_five_right position/vorn_five_right dexpilot/vorn_five_right position/vorn_gripper)
  "$PYTHON" -P "$VORN_ROOT/bench/bench_python.py" evaluations "$OUT/motion/manifest.txt" \
    "$BUILD/bench/retarget_bench" "$OUT/evaluations_callgrind.json" \
    vector/vorn_five_right position/vorn_five_right dexpilot/vorn_five_right position/vorn_gripper
fi

echo "== Kinematics and optimizer micro benchmarks"
for name in kinematics_bench optimizer_bench; do
  "$BUILD/bench/$name" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$OUT/$name.json" --benchmark_out_format=json
done
echo "== Figures written to $OUT"
