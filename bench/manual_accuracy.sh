#!/usr/bin/env bash
# The manual calibration's accuracy against the simulated world's ground truth, for the four
# sensors of sim/scenes/default.scene and of sim/scenes/bench.scene.  One calibration at a time
# fits one PTZ camera, so every (scene, sensor) pair gets a simulated camera of its own (camsim
# only: the calibration API runs inside manual_accuracy) and all eight are calibrated at the same
# time; then one report per scene is printed and the cameras are brought down.
#
#   bench/manual_accuracy.sh [OPTIONS FOR manual_accuracy]     (e.g. --runs 10 --noise 1)
#   bench/manual_accuracy.sh --mends [OPTIONS FOR manual_accuracy]
#       the code as written and after each "Mend: the manual calibration ..." commit cumulatively:
#       every variant is HEAD with the later mends reverted, built in a scratch worktree of its own
#       (removed afterwards, nothing committed there; bench/mend_variants.sh); the eight
#       calibrations run with each variant's programs in turn, with the same seeds, and per scene
#       one table compares the variants column by column, followed by the goals, judged on the last
#       variant against the code as written over both scenes
#
# MANUAL_ACCURACY_K1, when set, is the radial distortion of every sensor of both scenes: the scenes
# are run as copies with their [realism] distortion_k1 set to it (default: the scenes as written,
# pinhole lenses).  Exact aiming is always one of the runs (table 1's "exact aiming" columns).
#
#   MANUAL_ACCURACY_K1=0.08 bench/manual_accuracy.sh --runs 0
#
# BENCH_BUILD_DIR names the build (default build/).  A failed worker's messages and its system log
# are printed.  Worktree builds live under the cache folder AIMCAL_BENCH_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/aimcal-bench), never in the repository; MANUAL_ACCURACY_MENDS lists
# the commits that --mends compares, oldest first, instead of HEAD's mends of the manual
# calibration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
# shellcheck disable=SC2034 # the variants' worktrees and builds (bench/mend_variants.sh)
cache=${AIMCAL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/aimcal-bench}
mode=current
if [ "${1:-}" = --mends ]; then
  mode=mends
  shift
fi
# About a minute for the whole (for each variant); no worker may hang the benchmarks.
limit_seconds=${MANUAL_ACCURACY_LIMIT_SECONDS:-300}
for program in manual_accuracy camsim; do
  [ -x "$build/bin/$program" ] || cmake --build "$build" --target manual_accuracy camsim >/dev/null
done

scenes=(default bench)
seeds=(1000 2000) # each scene its own noise
work=$(mktemp -d /tmp/manual-accuracy.XXXXXX)
dirs=()
pids=()
# shellcheck source=bench/mend_variants.sh
source "$top/bench/mend_variants.sh"
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  cameras_down
  mend_variants_remove
  rm -rf "$work"
}
trap cleanup EXIT

scene_dir=$top/sim/scenes
if [ -n "${MANUAL_ACCURACY_K1:-}" ]; then
  scene_dir=$work/scenes
  mkdir -p "$scene_dir"
  for scene in "${scenes[@]}"; do
    grep -q '^distortion_k1=' "$top/sim/scenes/$scene.scene" || {
      echo "sim/scenes/$scene.scene has no distortion_k1 line" >&2
      exit 1
    }
    sed "s/^distortion_k1=.*/distortion_k1=$MANUAL_ACCURACY_K1/" "$top/sim/scenes/$scene.scene" \
      >"$scene_dir/$scene.scene"
  done
fi

# The eight calibrations with the programs of one build, each camera's results in
# FOLDER/SCENE-CAMERA/results.json.  Fails, printing why, when a worker fails.
#   calibrate_all FOLDER BIN_DIR LIB_DIR [OPTIONS FOR manual_accuracy]
calibrate_all() {
  local folder=$1 bin=$2 lib=$3 scene s camera dir i status=0 first=${#dirs[@]}
  shift 3
  for scene in "${scenes[@]}"; do
    for camera in 1 2 3 4; do
      dir="$folder/$scene-$camera"
      mkdir -p "$dir"
      dirs+=("$dir")
      SIMCAM_BIN_DIR=$bin SIMCAM_LIB_DIR=$lib "$top/sim/simcam" up "$dir" \
        --scene "$scene_dir/$scene.scene" --no-aimcal --no-nginx --watch-pid $$ >/dev/null || return
    done
  done

  # One worker per camera, on its camera's bus, its system log in the camera's folder.
  for s in "${!scenes[@]}"; do
    for camera in 1 2 3 4; do
      dir="$folder/${scenes[$s]}-$camera"
      (
        # shellcheck disable=SC1091
        source "$dir/env"
        export DBUS_SYSTEM_BUS_ADDRESS SIMCAM_SYSLOG_FILE AIMCAL_LENS_FILE
        exec env LD_PRELOAD="$SIMCAM_SYSLOG_PRELOAD" timeout "$limit_seconds" "$bin/manual_accuracy" \
          --label "${scenes[$s]}.scene${MANUAL_ACCURACY_K1:+, k1 $MANUAL_ACCURACY_K1}" --seed "${seeds[$s]}" --cameras "$camera" --save "$dir/results.json" "$@" \
          2>"$dir/errors.txt"
      ) &
      pids+=($!)
    done
  done

  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      status=1
      dir=${dirs[$((first + i))]}
      echo "manual_accuracy in $(basename "$dir") failed:" >&2
      cat "$dir/errors.txt" >&2
      [ -s "$dir/syslog.log" ] && tail -n 20 "$dir/syslog.log" | sed 's/^/  syslog: /' >&2
    fi
  done
  pids=()
  return "$status"
}

# Brings every camera down.
cameras_down() {
  local dir
  for dir in "${dirs[@]}"; do "$top/sim/simcam" down "$dir" >/dev/null 2>&1 || true; done
  dirs=()
}

status=0
if [ "$mode" = current ]; then
  export SIMCAM_BIN_DIR="$build/bin" SIMCAM_LIB_DIR="$build/lib"
  calibrate_all "$work" "$build/bin" "$build/lib" "$@" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  for s in "${!scenes[@]}"; do
    [ "$s" -gt 0 ] && echo
    "$build/bin/manual_accuracy" --report "$work/${scenes[$s]}"-[1-4]/results.json
  done
else
  mend_variants_pick "${MANUAL_ACCURACY_MENDS:-}" "Mend: the manual calibration"
  mend_variants_build manual-variant manual_accuracy camsim camsimctl simcam simsyslog
  results=()
  # shellcheck disable=SC2154 # names and bins: mend_variants_pick, mend_variants_build
  for k in "${!names[@]}"; do
    [ -n "${bins[$k]:-}" ] || { status=1; continue; }
    folder=$work/variant-$k
    if calibrate_all "$folder" "${bins[$k]}" "$(dirname "${bins[$k]}")/lib" --variant "${names[$k]}" "$@"; then
      echo "  variant \"${names[$k]}\": done"
    else
      echo "variant \"${names[$k]}\": a calibration failed; its cameras are left out" >&2
      status=1
    fi
    cameras_down
    for scene in "${scenes[@]}"; do
      for camera in 1 2 3 4; do
        [ -s "$folder/$scene-$camera/results.json" ] && results+=("$folder/$scene-$camera/results.json")
      done
    done
  done
  echo
  [ "${#results[@]}" -gt 0 ] || { echo "no variant was measured" >&2; exit 1; }
  "$build/bin/manual_accuracy" --report --mends "${results[@]}"
fi
# Fails when a variant or a calibration failed.
[ "$status" -eq 0 ]
