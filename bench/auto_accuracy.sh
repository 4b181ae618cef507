#!/usr/bin/env bash
# The automatic calibration through the web server, measured on the simulated camera: for the
# default scene, bench.scene and the photographed surround (bench/photo_scene.sh), each with the
# realism off and on, and the hard scenes fog.scene (little texture), pattern.scene (a repeating
# facade), unseen.scene (a sensor no grid position sees) and dim-ptz.scene (the PTZ camera at half
# the sensors' exposure) with the realism on only, one run of all four sensors each, printed per
# sensor: the final score, the grid position that gave it, its RANSAC inliers, the error of the
# stored centre against the ground truth in degrees and the pixel limit, the truth's roll and k1
# and the grid's best share, and the lens that the service fitted (its lens file, when
# AIMCAL_LENS_FILE is in the camera's env file: hfov, roll and k1 with their errors, "-" for a
# parameter the fit did not determine) (bench/auto_accuracy.cpp); then the goals, each with whether
# it is met, and where true and false matches part by their inliers.
#
# Realism off: no noise, equal exposures, pinhole lenses whose fields of view the lens service
# reports exactly.  Realism on (auto_accuracy scene): noise 2.5, exposures 1, 0.8, 1.15, 0.9, 1.05
# (times the scene's own), and per sensor a radial distortion k1 of 0.01 to 0.03 (narrow lens) or
# 0.05 to 0.15 (wide), a roll of up to 1 degree (in place of the scene's) and a reported field of
# view off the truth by up to 1.5%, each drawn once from the scene's name so that runs repeat.
#
# The grid sees a sensor when at some grid position at least half of the smaller of the two images
# lies inside the other (of a narrow sensor's image inside the PTZ camera's 1280x720 view, of that
# view inside a wide sensor's image); only those sensors are held to the accuracy goals.  A sensor
# that no grid position's view touches at all must be left uncalibrated.
#
# Ten runs of 15 to 50 s each, each followed by its floor (about as long again), then the pairs of
# every grid position against every sensor (about 10 s a scene variant): the whole benchmark takes
# about 11 to 12 minutes.  AUTO_ACCURACY_SCENES="default bench photo" leaves the hard scenes out
# (about 7 minutes).
#
#   bench/auto_accuracy.sh            the current build (BENCH_BUILD_DIR, default build/); each run
#                                     alone on 2 cores (taskset -c 0,1 for the simulated camera and
#                                     aimcal, as a camera would have), its wall time from the start
#                                     request to the final event beside its floor measured in the
#                                     same run on the same cores (bench/auto_floor.cpp), and
#                                     aimcal's peak resident memory (VmHWM)
#   bench/auto_accuracy.sh --mends    the code as written and after each "Mend: " commit
#                                     cumulatively: every variant is HEAD with the later mends
#                                     reverted, built in a scratch worktree of its own (removed
#                                     afterwards, nothing committed there); one table per scene and
#                                     realism with one column group per variant; the runs go in
#                                     parallel, each on a camera of its own, and are not timed; the
#                                     mends of the manual calibration ("Mend: the manual
#                                     calibration ...") are not compared, and a variant that
#                                     reverts a mend before them reverts them too
#                                     (bench/mend_variants.sh)
#
# Photographs, panorama, scene variants and worktree builds live under the cache folder
# AIMCAL_BENCH_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/aimcal-bench), never in the repository.
# Every run is bounded (AUTO_ACCURACY_LIMIT_SECONDS, default 300); a run that fails prints why.
# AUTO_ACCURACY_SCENES picks scenes (default "default bench photo fog pattern unseen dim-ptz");
# AUTO_ACCURACY_CPUS the two cores of the timed runs (default 0,1) and AUTO_ACCURACY_FOLLOW_CPUS
# those of the program that follows them (default 2 to the last);
# AUTO_ACCURACY_KEEP=1 keeps
# the results' JSON files in the cache folder; AUTO_ACCURACY_MENDS lists the commits that --mends
# compares, oldest first, instead of HEAD's "Mend: " commits of the automatic calibration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
cache=${AIMCAL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/aimcal-bench}
limit=${AUTO_ACCURACY_LIMIT_SECONDS:-300}
mode=current
# The two cores each timed run has (AUTO_ACCURACY_CPUS, default 0,1), and those that follow it.
run_cpus=${AUTO_ACCURACY_CPUS:-0,1}
follow_cpus=${AUTO_ACCURACY_FOLLOW_CPUS:-2-$(($(nproc) - 1))}
case ${1:-} in
--mends) mode=mends ;;
"") ;;
*) echo "usage: bench/auto_accuracy.sh [--mends]" >&2; exit 2 ;;
esac

programs=(aimcal camsim camsimctl simcam auto_accuracy auto_floor photo_panorama)
for program in "${programs[@]}"; do
  [ -x "$build/bin/$program" ] || { cmake --build "$build" --target "${programs[@]}" simsyslog >/dev/null; break; }
done
export AIMCAL_BENCH_CACHE=$cache
# The run's password for every camera's web server; it reaches curl on its standard input only.
export SIMCAM_HTTP_PASSWORD=${SIMCAM_HTTP_PASSWORD:-$(openssl rand -hex 12)}
photo_scene=$(BENCH_BUILD_DIR=$build "$top/bench/photo_scene.sh")
cat "$(dirname "$photo_scene")/licences.txt"
echo

work=$(mktemp -d /tmp/auto-accuracy.XXXXXX)
# The web server's workers reach each camera's folder inside it.
chmod 755 "$work"
cameras=()
# shellcheck source=bench/mend_variants.sh
source "$top/bench/mend_variants.sh"
cleanup() {
  local dir
  for dir in "${cameras[@]}"; do "$top/sim/simcam" down "$dir" >/dev/null 2>&1 || true; done
  mend_variants_remove
  rm -rf "$work"
}
trap cleanup EXIT

# The scene variants (auto_accuracy scene): the hard scenes with the realism on only.
read -r -a scenes <<<"${AUTO_ACCURACY_SCENES:-default bench photo fog pattern unseen dim-ptz}"
scene_file() {
  case $1 in
  photo) echo "$photo_scene" ;;
  *) echo "$top/sim/scenes/$1.scene" ;;
  esac
}
realisms_of() {
  case $1 in
  fog | pattern | unseen | dim-ptz) echo on ;;
  *) echo off on ;;
  esac
}
mkdir -p "$cache/scenes"
for scene in "${scenes[@]}"; do
  for realism in $(realisms_of "$scene"); do
    "$build/bin/auto_accuracy" scene "$(scene_file "$scene")" "$cache/scenes/$scene-$realism.scene" \
      "$scene" "$realism"
  done
done

# One run: a camera of its own in $work/NAME, the calibration through its web server, the results in
# $work/results/NAME.json (and with "timed", the floor beside it).  Prints why when it fails.
#   run_one NAME SCENE REALISM VARIANT BIN_DIR [timed]
run_one() {
  local name=$1 scene=$2 realism=$3 variant=$4 bin=$5 timed=${6:-}
  local dir=$work/$name result=$work/results/$name.json pin=() follow_pin=()
  if [ -n "$timed" ]; then
    pin=(taskset -c "$run_cpus")
    [ "$(nproc)" -gt 2 ] && follow_pin=(taskset -c "$follow_cpus")
  fi
  mkdir -p "$dir" "$work/results"
  if ! SIMCAM_BIN_DIR=$bin SIMCAM_LIB_DIR=$(dirname "$bin")/lib \
    "${pin[@]}" "$top/sim/simcam" up "$dir" --scene "$cache/scenes/$scene-$realism.scene" \
    --no-viewpick --watch-pid $$ >"$dir/up.txt" 2>&1; then
    echo "$name: the simulated camera did not come up:" >&2
    cat "$dir/up.txt" >&2
    return 1
  fi
  (
    unset AIMCAL_LENS_FILE
    # shellcheck disable=SC1091
    source "$dir/env"
    export DBUS_SYSTEM_BUS_ADDRESS SIMCAM_DIR SIMCAM_HTTP_URL SIMCAM_HTTP_USER SIMCAM_SCENE
    # The service's fitted lenses, where the camera gives it a lens file.
    [ -z "${AIMCAL_LENS_FILE:-}" ] || export AIMCAL_LENS_FILE
    # The PTZ camera reports ready a second after camsim starts; the run should not wait for it.
    sleep 1
    timeout 20 "$bin/camsimctl" truth >"$dir/truth.json"
    timeout $((limit + 30)) "${follow_pin[@]}" "$build/bin/auto_accuracy" run --truth "$dir/truth.json" \
      --out "$result" --scene-name "$scene" --realism "$realism" --variant "$variant" \
      --limit "$limit"
  ) 2>"$dir/errors.txt" || {
    echo "$name: the run failed:" >&2
    cat "$dir/errors.txt" >&2
    [ -s "$dir/syslog.log" ] && tail -n 15 "$dir/syslog.log" | sed 's/^/  syslog: /' >&2
    "$top/sim/simcam" down "$dir" >/dev/null 2>&1 || true
    return 1
  }
  "$top/sim/simcam" down "$dir" >/dev/null 2>&1 || true
  if [ -n "$timed" ]; then
    timeout "$limit" "${pin[@]}" "$build/bin/auto_floor" floor "$result" "${result%.json}.floor.json" ||
      { echo "$name: the floor could not be measured" >&2; return 1; }
  fi
  echo "  $scene.scene, realism $realism, $variant: done"
}

status=0
runs=()
if [ "$mode" = current ]; then
  echo "The automatic calibration of all four sensors through the web server, each run alone on cores $run_cpus:"
  for scene in "${scenes[@]}"; do
    for realism in $(realisms_of "$scene"); do
      cameras+=("$work/$scene-$realism")
      if run_one "$scene-$realism" "$scene" "$realism" current "$build/bin" timed; then
        runs+=("$work/results/$scene-$realism.json")
      else
        status=1
      fi
    done
  done
else
  # The mends of the manual calibration do not touch the automatic one.
  mend_variants_pick "${AUTO_ACCURACY_MENDS:-}" "Mend: " "Mend: the manual calibration"
  mend_variants_build variant aimcal camsim camsimctl simcam simsyslog
  # Every run on a camera of its own, a few at a time.
  parallel=$(($(nproc) / 3))
  [ "$parallel" -ge 1 ] || parallel=1
  pids=()
  pending=()
  for scene in "${scenes[@]}"; do
    for realism in $(realisms_of "$scene"); do
      # shellcheck disable=SC2154 # names and bins: mend_variants_pick, mend_variants_build
      for k in "${!names[@]}"; do
        [ -n "${bins[$k]:-}" ] || continue
        name=$scene-$realism-variant-$k
        cameras+=("$work/$name")
        while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
        run_one "$name" "$scene" "$realism" "${names[$k]}" "${bins[$k]}" &
        pids+=($!)
        pending+=("$work/results/$name.json")
      done
    done
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}" && [ -s "${pending[$i]}" ]; then runs+=("${pending[$i]}"); else status=1; fi
  done
fi

# Every grid position against every sensor, once per scene and realism (on all cores).
pairs=()
for scene in "${scenes[@]}"; do
  for realism in $(realisms_of "$scene"); do
    out=$work/results/pairs-$scene-$realism.json
    if timeout "$limit" "$build/bin/auto_floor" pairs "$cache/scenes/$scene-$realism.scene" \
      "$scene.scene, realism $realism" "$out"; then
      pairs+=(--pairs "$out")
    else
      echo "the pairs of $scene.scene, realism $realism, could not be matched" >&2
      status=1
    fi
  done
done

echo
[ "${#runs[@]}" -gt 0 ] || { echo "no run succeeded" >&2; exit 1; }
report=()
[ "$mode" = mends ] && report=(--mends)
"$build/bin/auto_accuracy" report "${report[@]}" "${pairs[@]}" "${runs[@]}"
if [ "${AUTO_ACCURACY_KEEP:-}" ]; then
  mkdir -p "$cache/results"
  cp "$work"/results/*.json "$cache/results/"
  echo "results kept in $cache/results"
fi
exit "$status"
