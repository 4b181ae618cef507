#!/usr/bin/env bash
# The manual calibration's accuracy against the simulated world's ground truth, for the four
# sensors of sim/scenes/default.scene and of sim/scenes/bench.scene.  One calibration at a time
# fits one PTZ camera, so every (scene, sensor) pair gets a simulated camera of its own (camsim
# only: the calibration API runs inside manual_accuracy) and all eight are calibrated at the same
# time; then one report per scene is printed and the cameras are brought down.
#
#   bench/manual_accuracy.sh [OPTIONS FOR manual_accuracy]     (e.g. --runs 10 --noise 1)
#
# BENCH_BUILD_DIR names the build (default build/).  A failed worker's messages and its system log
# are printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
# About a minute for the whole; no worker may hang the benchmarks.
limit_seconds=${MANUAL_ACCURACY_LIMIT_SECONDS:-300}
for program in manual_accuracy camsim; do
  [ -x "$build/bin/$program" ] || cmake --build "$build" --target manual_accuracy camsim >/dev/null
done

export SIMCAM_BIN_DIR="$build/bin" SIMCAM_LIB_DIR="$build/lib"
scenes=(default bench)
seeds=(1000 2000) # each scene its own noise
work=$(mktemp -d /tmp/manual-accuracy.XXXXXX)
dirs=()
pids=()
cleanup() {
  local pid dir
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dir in "${dirs[@]}"; do "$top/sim/simcam" down "$dir" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for scene in "${scenes[@]}"; do
  for camera in 1 2 3 4; do
    dir="$work/$scene-$camera"
    mkdir "$dir"
    dirs+=("$dir")
    "$top/sim/simcam" up "$dir" --scene "$top/sim/scenes/$scene.scene" --no-aimcal --no-nginx \
      --watch-pid $$ >/dev/null
  done
done

# One worker per camera, on its camera's bus, its system log in the camera's folder.
for s in "${!scenes[@]}"; do
  for camera in 1 2 3 4; do
    dir="$work/${scenes[$s]}-$camera"
    (
      # shellcheck disable=SC1091
      source "$dir/env"
      export DBUS_SYSTEM_BUS_ADDRESS SIMCAM_SYSLOG_FILE
      exec env LD_PRELOAD="$SIMCAM_SYSLOG_PRELOAD" timeout "$limit_seconds" "$build/bin/manual_accuracy" \
        --label "${scenes[$s]}.scene" --seed "${seeds[$s]}" --cameras "$camera" --save "$dir/results.json" "$@" \
        2>"$dir/errors.txt"
    ) &
    pids+=($!)
  done
done

status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    dir=${dirs[$i]}
    echo "manual_accuracy in $(basename "$dir") failed:" >&2
    cat "$dir/errors.txt" >&2
    [ -s "$dir/syslog.log" ] && tail -n 20 "$dir/syslog.log" | sed 's/^/  syslog: /' >&2
  fi
done
pids=()
[ "$status" -eq 0 ] || exit "$status"

for s in "${!scenes[@]}"; do
  [ "$s" -gt 0 ] && echo
  "$build/bin/manual_accuracy" --report "$work/${scenes[$s]}"-[1-4]/results.json
done
