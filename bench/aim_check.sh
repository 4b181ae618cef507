#!/usr/bin/env bash
# Aiming from a stored calibration and the check of stored calibrations, through the web server on
# the simulated camera, against the simulated world's ground truth.  For each scene (the default
# scene, bench.scene and the photographed surround, with the realism on as bench/auto_accuracy.sh
# makes them: noise, exposures, distorted lenses, rolls, reported fields of view off the truth):
#
# 1. Aiming.  An automatic calibration of all four sensors, then getPointPosition at the 5x5 grid
#    of points x, y in -1, -0.5, 0, 0.5, 1 of every calibrated sensor's image, each against where
#    that pixel looks in the world (camsimctl truth-pixel): per sensor the model used, the worst
#    and the median error in degrees.  Goal: every point within 0.05 degrees.
# 2. The check (first scene only).  Three rounds; in each, three sensors are knocked on their mount
#    (camsimctl knock) by 0.1, 0.5 and 2 degrees, one in pan, one in tilt and one mixed (pan, tilt
#    and a roll), the kinds turning from round to round so that every size is knocked every way,
#    and the fourth sensor is left as it is; then startCalibrationCheck of the four, polled with
#    getCalibrationCheckState until it ends, and the knocks are undone.  The knock's true offset is
#    where the sensor's image centre looks after the knock minus before it (the world's truth);
#    per sensor the reported offset, the true one and the distance between the measured centre and
#    the stored centre moved by the true offset.  Goals: a knocked sensor's distance within 0.02
#    degrees, an untouched sensor's reported offset 0.02 degrees or less.
# 3. The check's time (first scene only).  A check of the four sensors untouched, timed from the
#    start request to getCalibrationCheckState's state 0 (the faster of two), against its floor
#    measured in the same run on the same cores (bench/auto_floor.cpp): the waits of the check's
#    moves and movement polls as the camera's records show them, plus the bare image work: the
#    fetch of the same images (what the simulated camera takes to render and encode them), their
#    decoding and matching.  Goal: ratio 1.1 or less.
#
# A markdown table for each, then the goals, each with whether it is met.
#
#   bench/aim_check.sh             the current build (BENCH_BUILD_DIR, default build/)
#
# Everything runs on the cores AIM_CHECK_CORES (taskset's list, default 2-14, or every core of a
# smaller machine); AIM_CHECK_SCENES picks scenes (default "default bench photo"); every wait is
# bounded by AIM_CHECK_LIMIT_SECONDS (default 300).  About 3 to 4 minutes.  Scene variants and
# photographs live under the cache folder AIMCAL_BENCH_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/aimcal-bench), never in the repository.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
cache=${AIMCAL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/aimcal-bench}
limit=${AIM_CHECK_LIMIT_SECONDS:-300}
read -r -a scenes <<<"${AIM_CHECK_SCENES:-default bench photo}"
cores=${AIM_CHECK_CORES:-2-14}
[ "$(nproc)" -gt 14 ] || cores=0-$(($(nproc) - 1))
pin=(taskset -c "$cores")
goal_aim=0.05
goal_check=0.02
goal_ratio=1.1

programs=(aimcal camsim camsimctl simcam auto_accuracy auto_floor photo_panorama)
for program in "${programs[@]}"; do
  [ -x "$build/bin/$program" ] || { cmake --build "$build" --target "${programs[@]}" simsyslog >/dev/null; break; }
done
command -v jq >/dev/null || "$top/scripts/install-deps"
export AIMCAL_BENCH_CACHE=$cache
# The run's password for the camera's web server; it reaches curl on its standard input only.
export SIMCAM_HTTP_PASSWORD=${SIMCAM_HTTP_PASSWORD:-$(openssl rand -hex 12)}
photo_scene=
for scene in "${scenes[@]}"; do
  [ "$scene" = photo ] && photo_scene=$(BENCH_BUILD_DIR=$build "$top/bench/photo_scene.sh")
done

work=$(mktemp -d /tmp/aim-check.XXXXXX)
# The web server's workers reach the camera's folder inside it.
chmod 755 "$work"
camera_dir=
cleanup() {
  [ -z "$camera_dir" ] || "$top/sim/simcam" down "$camera_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$cache/scenes"
for scene in "${scenes[@]}"; do
  source_file=$top/sim/scenes/$scene.scene
  [ "$scene" = photo ] && source_file=$photo_scene
  "$build/bin/auto_accuracy" scene "$source_file" "$cache/scenes/$scene-on.scene" "$scene" on
done

# One calibration API request (apiVersion inside BODY); the answer's JSON on stdout.
api() {
  printf 'user = "%s:%s"\n' "$SIMCAM_HTTP_USER" "$SIMCAM_HTTP_PASSWORD" |
    curl -sS --max-time 10 -K - -H "Content-Type: application/json" --data-binary "$1" \
      "$SIMCAM_HTTP_URL/local/aimcal/aimcal.fcgi"
}
ctl() { timeout 20 "$build/bin/camsimctl" "$@"; }
now() { date +%s.%N; }

# Polls METHOD's data.state until it reads 0 after the start that answered; fails after the limit.
wait_idle() {
  local method=$1 deadline=$(($(date +%s) + limit))
  while [ "$(api "{\"apiVersion\": \"1.1\", \"method\": \"$method\"}" | jq '.data.state')" != 0 ]; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "aim_check: $method never came back to 0" >&2; return 1; }
    sleep 0.05
  done
}

# The angle in degrees between the directions (pan1, tilt1) and (pan2, tilt2).
angle='def rad: . * 3.141592653589793 / 180;
  def angle($p1; $t1; $p2; $t2):
    (($t1|rad|cos) * ($t2|rad|cos) * (($p1 - $p2)|rad|cos) + ($t1|rad|sin) * ($t2|rad|sin))
    | if . > 1 then 1 elif . < -1 then -1 else . end | acos * 180 / 3.141592653589793;
  def wrap: if . > 180 then . - 360 elif . <= -180 then . + 360 else . end;'

points="-1 -0.5 0 0.5 1"
status=0
aim_rows=$work/aim.txt
check_rows=$work/check.txt
: >"$aim_rows"
: >"$check_rows"
timing=
first=${scenes[0]}
for scene in "${scenes[@]}"; do
  camera_dir=$work/$scene
  mkdir -p "$camera_dir"
  if ! SIMCAM_BIN_DIR=$build/bin SIMCAM_LIB_DIR=$build/lib "${pin[@]}" "$top/sim/simcam" up "$camera_dir" \
    --scene "$cache/scenes/$scene-on.scene" --no-viewpick --watch-pid $$ >"$camera_dir/up.txt" 2>&1; then
    echo "aim_check: the simulated camera did not come up for $scene:" >&2
    cat "$camera_dir/up.txt" >&2
    exit 1
  fi
  set -a
  # shellcheck disable=SC1091
  source "$camera_dir/env"
  set +a
  ctl wait-ready --timeout 20
  # The PTZ camera reports ready a second after camsim starts.
  sleep 1
  echo "$scene.scene, realism on: calibrating the four sensors" >&2
  api '{"apiVersion": "1.0", "method": "startAutoCalibration", "params": {"camera": [1, 2, 3, 4]}}' >/dev/null
  wait_idle getAutoCalibrationState
  ctl truth >"$camera_dir/truth.json"
  api '{"apiVersion": "1.1", "method": "getStoredCalibration"}' >"$camera_dir/stored.json"

  # 1. Aiming: every point of every calibrated sensor against the truth.
  for camera in 1 2 3 4; do
    if [ "$(jq ".data.cameras[$((camera - 1))].status" "$camera_dir/stored.json")" != 2 ]; then
      echo "| $scene | $camera | not calibrated | - | - | - |" >>"$aim_rows"
      continue
    fi
    read -r width height < <(jq -r ".sensors[$((camera - 1))] | \"\(.width) \(.height)\"" "$camera_dir/truth.json")
    : >"$camera_dir/points-$camera.jsonl"
    for y in $points; do
      for x in $points; do
        u=$(jq -n "($x + 1) / 2 * $width")
        v=$(jq -n "(1 - $y) / 2 * $height")
        aimed=$(api "{\"apiVersion\": \"1.1\", \"method\": \"getPointPosition\", \"params\": {\"camera\": $camera, \"x\": $x, \"y\": $y}}")
        truth=$(ctl truth-pixel "$camera" "$u" "$v" --size "${width}x$height")
        jq -nc --argjson a "$aimed" --argjson t "$truth" "$angle"'
          {model: $a.data.model,
           error: (if $a.data.pan == null then null
                   else angle($a.data.pan; $a.data.tilt; $t.pan; $t.tilt) end)}' \
          >>"$camera_dir/points-$camera.jsonl"
      done
    done
    jq -rs --arg scene "$scene" --arg camera "$camera" --argjson goal "$goal_aim" '
      (map(.error) | map(select(. != null)) | sort) as $e
      | if ($e | length) < length then "| \($scene) | \($camera) | \(.[0].model) | unanswered | - | no |"
        else "| \($scene) | \($camera) | \(.[0].model) | \($e[-1] * 1e4 | round / 1e4) | \($e[12] * 1e4 | round / 1e4) | \(if $e[-1] <= $goal then "yes" else "no" end) |" end' \
      "$camera_dir/points-$camera.jsonl" >>"$aim_rows"
  done

  if [ "$scene" = "$first" ]; then
    # 2. The check finding knocks: (size, kind) per knocked sensor, the kinds turning each round.
    sizes=(0.1 0.5 2)
    kinds=(pan tilt mixed)
    for round in 0 1 2; do
      untouched=$((4 - round))
      ctl truth >"$camera_dir/before.json"
      knocked=()
      for k in 0 1 2; do
        camera=$(((untouched + k) % 4 + 1))
        size=${sizes[$k]}
        kind=${kinds[$(((k + round) % 3))]}
        case $kind in
        pan) knock=("$size" 0 0) ;;
        tilt) knock=(0 "-$size" 0) ;;
        # The same angle on the sphere as a turn of 0.6 in pan and 0.8 in tilt at the horizon, and
        # a roll of half the size.
        mixed) read -r -a knock < <(awk -v s="$size" 'BEGIN { print 0.6 * s, 0.8 * s, s / 2 }') ;;
        esac
        ctl knock $((camera - 1)) "${knock[@]}"
        knocked[camera]="$size $kind ${knock[*]}"
      done
      ctl truth >"$camera_dir/after.json"
      api '{"apiVersion": "1.1", "method": "startCalibrationCheck", "params": {"camera": [1, 2, 3, 4]}}' |
        jq -e '.data' >/dev/null || { echo "aim_check: the check did not start" >&2; exit 1; }
      wait_idle getCalibrationCheckState
      api '{"apiVersion": "1.1", "method": "getCalibrationCheckState"}' >"$camera_dir/check-$round.json"
      for camera in 1 2 3 4; do
        read -r size kind knock_pan knock_tilt knock_roll <<<"${knocked[$camera]:-0 none 0 0 0}"
        jq -rn --slurpfile c "$camera_dir/check-$round.json" --slurpfile b "$camera_dir/before.json" \
          --slurpfile a "$camera_dir/after.json" --argjson camera "$camera" --arg size "$size" \
          --arg kind "$kind" --arg knock "$knock_pan, $knock_tilt, $knock_roll" \
          --argjson goal "$goal_check" --argjson round "$((round + 1))" "$angle"'
          ($c[0].data.check.cameras[] | select(.camera == $camera)) as $r
          | ($b[0].sensors[$camera - 1]) as $tb | ($a[0].sensors[$camera - 1]) as $ta
          | (($ta.pan - $tb.pan) | wrap) as $dp | ($ta.tilt - $tb.tilt) as $dt
          | angle($tb.pan; $tb.tilt; $ta.pan; $ta.tilt) as $true
          | def r: . * 1e4 | round / 1e4;
          if $r.offset == null then
            "| \($round) | \($camera) | \($kind) \($size) | \($knock) | \($true | r) | \($r.verdict) | - | - | no |"
          else
            (if $kind == "none" then $r.offset
             else angle($r.measuredPan; $r.measuredTilt; $r.storedPan + $dp; $r.storedTilt + $dt) end) as $d
            | "| \($round) | \($camera) | \($kind) \($size) | \($knock) | \($true | r) (\($dp | r), \($dt | r)) | \($r.verdict) | \($r.offset | r) (\($r.panOffset | r), \($r.tiltOffset | r)) | \($d | r) | \(if $d <= $goal then "yes" else "no" end) |"
          end' >>"$check_rows"
      done
      for camera in 1 2 3 4; do ctl knock $((camera - 1)) reset; done
    done

    # 3. The check's time against its floor: twice, the faster kept, each from its own records.
    wall=
    for _ in 1 2; do
      records_from=$(wc -l <"$SIMCAM_EVENT_LOG")
      start=$(now)
      api '{"apiVersion": "1.1", "method": "startCalibrationCheck", "params": {"camera": [1, 2, 3, 4]}}' >/dev/null
      wait_idle getCalibrationCheckState
      took=$(jq -n "$(now) - $start")
      if [ -z "$wall" ] || jq -en "$took < $wall" >/dev/null; then
        wall=$took
        tail -n +"$((records_from + 1))" "$SIMCAM_EVENT_LOG" >"$work/check-records.jsonl"
      fi
    done
    jq -s --arg scene "$cache/scenes/$scene-on.scene" '
      def size($text): ($text | capture("resolution=(?<w>[0-9]+)x(?<h>[0-9]+)") // {w: "0", h: "0"})
        | {width: (.w | tonumber), height: (.h | tonumber),
           compression: (($text | capture("compression=(?<c>[0-9]+)") | .c | tonumber) // 25)};
      reduce (.[] | select(.error == null)) as $r ({scene_file: $scene, ptz_ready_calls: 0, attempts: []};
        if $r.service == "ptz-agent" and $r.call == "Get" and (($r.gvariant // "") | test("PtzReady")) then
          .ptz_ready_calls += 1
        elif $r.service == "ptz-agent" and $r.call == "AbsoluteMove" then
          .attempts += [{pan: $r.move.pan_tilt.pan.value, tilt: $r.move.pan_tilt.tilt.value,
                         stores: 0, frames: [], snapshot: {}}]
        elif (.attempts | length) == 0 then .
        elif $r.service == "frames" and $r.call == "GetFrame" then
          .attempts[-1].frames += [$r.request | {camera, width, height, compression}]
        elif $r.service == "relay" and $r.call == "image" then
          .attempts[-1].snapshot = size($r.request)
        else . end)' "$work/check-records.jsonl" >"$work/check-run.json"
    "${pin[@]}" timeout "$limit" "$build/bin/auto_floor" floor "$work/check-run.json" "$work/check-floor.json"
    # The floor: the waits of the moves and polls, the images' fetch (what the simulated camera
    # takes to render and encode them) and their decoding and matching.
    timing=$(jq -r --argjson wall "$wall" --argjson goal "$goal_ratio" '
      def r: . * 100 | round / 100;
      (.waits_seconds + .camera_render_seconds + .opencv_seconds) as $floor
      | "| \(.attempts) | \($wall | r) | \(.travel_seconds | r) | \(.waits_seconds | r) | \(.camera_render_seconds | r) | \(.opencv_seconds | r) | \($floor | r) | \($wall / $floor * 1000 | round / 1000) | \(if $wall / $floor <= $goal then "yes" else "no" end) |"' \
      "$work/check-floor.json")
  fi
  "$top/sim/simcam" down "$camera_dir" >/dev/null 2>&1 || true
  camera_dir=
done

echo
echo "Aiming after an automatic calibration (realism on): getPointPosition over a 5x5 grid of each"
echo "sensor's image against the world's truth, degrees (goal: worst $goal_aim or less):"
echo
echo "| scene | sensor | model | worst | median | goal met |"
echo "|---|---|---|---|---|---|"
cat "$aim_rows"
echo
echo "The check after knocks on ${first}.scene (realism on): true offset of the image centre (pan,"
echo "tilt) against the reported one, and the distance of the measured centre from the stored one"
echo "moved by the true offset (an untouched sensor: its reported offset), degrees (goal $goal_check or less):"
echo
echo "| round | sensor | knock | pan, tilt, roll | true offset | verdict | reported offset | distance | goal met |"
echo "|---|---|---|---|---|---|---|---|---|"
cat "$check_rows"
echo
echo "A check of the four sensors untouched (the faster of two) against its floor: the waits of its"
echo "moves and movement polls plus the bare image work (the fetch, as the simulated camera renders"
echo "and encodes the images, then their decoding and matching), seconds, on cores $cores (goal:"
echo "ratio $goal_ratio or less):"
echo
echo "| moves | check | travel | move and poll waits | fetch | decode and match | floor | ratio | goal met |"
echo "|---|---|---|---|---|---|---|---|---|"
echo "$timing"
if grep -q '| no |$' "$aim_rows" "$check_rows" || [[ $timing == *"| no |" ]]; then status=1; fi
echo
[ "$status" = 0 ] && echo "Every goal met." || echo "Some goal not met (rows with \"no\")."
exit "$status"
