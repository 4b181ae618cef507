#!/usr/bin/env bash
# aimcal beside its floors, measured in one run on a simulated camera of its own (no web server):
#
# - idle memory: VmRSS (RssAnon + RssFile), the proportional set size (Pss of smaps_rollup) and
#   the private pages (Private_Clean + Private_Dirty) a second after the first answer, against bench/opencv_floor.cpp, the bare FastCGI responder
#   linked with what aimcal links (OpenCV's core, imgproc, features2d, calib3d and flann,
#   libturbojpeg, GLib/GIO, libfcgi), which creates an AKAZE detector and idles; goal 15 MiB
#   resident or less;
# - start-up: from the fork to the first getSupportedVersions answered on the responder's own
#   FastCGI socket, directly (bench/fcgi_startup.cpp, median of 9), against bench/fcgi_floor.cpp's
#   and opencv_floor's;
# - the peak during an automatic calibration against the bare OpenCV work of the same run, the
#   line bench/auto_accuracy.sh printed into AUTO_ACCURACY_OUTPUT (goal 1.02 or less);
# - decoding: the service's JPEG decoder (jpeg_decode_grey) against cv::imdecode(IMREAD_GRAYSCALE)
#   of the default scene's sensor images and PTZ snapshot as the simulated camera encodes them, at
#   the sizes the service asks for, per image (bench/arm_cost decode, median of 30).
#
# Pss shares each page among the processes that map it, so it depends on what else runs: on the
# simulated camera camsim and the world's programs map OpenCV too and lower it, on a camera aimcal
# is OpenCV's only user and its Pss nears VmRSS less what GLib's other users share.  The private
# pages are what the process alone costs, whatever else runs.
#
#   bench/aimcal_floor.sh [AUTO_ACCURACY_OUTPUT]
#
# Under qemu-aarch64, the same figures of the arm64 build are bench/arm_cost's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
auto_output=${1:-}
programs=(aimcal fcgi_floor opencv_floor fcgi_startup arm_cost camsim camsimctl simcam simsyslog)
for program in "${programs[@]}"; do
  [ -x "$build/bin/$program" ] || { cmake --build "$build" --target "${programs[@]}" >/dev/null; break; }
done

dir=$(mktemp -d /tmp/aimcal-floor.XXXXXX)
cleanup() {
  "$top/sim/simcam" down "$dir/camera" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
SIMCAM_BIN_DIR=$build/bin SIMCAM_LIB_DIR=$build/lib "$top/sim/simcam" up "$dir/camera" --no-aimcal \
  --no-viewpick --no-nginx >/dev/null
# shellcheck disable=SC1091
source "$dir/camera/env"

# startup NAME PROGRAM [ENVIRONMENT...]: "NAME median_ms min_ms rss anon file pss private".
startup() {
  local name=$1 program=$2
  shift 2
  echo "$name $(env "$@" "$build/bin/fcgi_startup" "$dir/responder.sock" 9 1000 "$program")"
}
{
  startup fcgi_floor "$build/bin/fcgi_floor"
  startup opencv_floor "$build/bin/opencv_floor"
  startup aimcal "$build/bin/aimcal" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
    AIMCAL_LENS_FILE="$AIMCAL_LENS_FILE" AIMCAL_PENDING_FILE="$dir/earlier-records.conf"
} >"$dir/startup.txt"

awk '
  { ms[$1] = $2; min[$1] = $3; rss[$1] = $4; anon[$1] = $5; file[$1] = $6; pss[$1] = $7; own[$1] = $8 }
  END {
    print "aimcal idle and at start-up, beside its floors (start-up: exec to the first answer on its socket)"
    printf "  %-13s %11s %11s %11s %9s %9s %9s %9s\n", "", "start-up ms", "(fastest)", "VmRSS KiB", \
      "RssAnon", "RssFile", "Pss KiB", "Private"
    n = split("fcgi_floor opencv_floor aimcal", names, " ")
    for (i = 1; i <= n; i++) {
      k = names[i]
      printf "  %-13s %11.2f %11.2f %11d %9d %9d %9d %9d\n", k, ms[k], min[k], rss[k], anon[k], file[k], \
        pss[k], own[k]
    }
    printf "  aimcal/opencv_floor: VmRSS %.3f, Pss %.3f, Private %.3f, start-up %.2f\n", \
      rss["aimcal"] / rss["opencv_floor"], pss["aimcal"] / pss["opencv_floor"], \
      own["aimcal"] / own["opencv_floor"], ms["aimcal"] / ms["opencv_floor"]
    printf "  aimcal/fcgi_floor: start-up %.2f (opencv_floor/fcgi_floor %.2f: loading the libraries)\n", \
      ms["aimcal"] / ms["fcgi_floor"], ms["opencv_floor"] / ms["fcgi_floor"]
    printf "  aimcal idle VmRSS %.1f MiB (goal <= 15 MiB: %s), Pss %.1f MiB\n", rss["aimcal"] / 1024, \
      (rss["aimcal"] <= 15 * 1024 ? "met" : "NOT met"), pss["aimcal"] / 1024
  }' "$dir/startup.txt"

echo
if [ -n "$auto_output" ] && grep -q "peak against" "$auto_output"; then
  echo "aimcal's peak during an automatic calibration (bench/auto_accuracy.sh above):"
  grep "peak against" "$auto_output"
else
  echo "aimcal's peak during an automatic calibration against its OpenCV work: bench/auto_accuracy.sh"
fi

echo
echo "JPEG decoding to grey, median ms of 30: the service's decoder against cv::imdecode"
"$build/bin/arm_cost" render "$dir/images"
"$build/bin/arm_cost" decode "$dir/images" 30 | awk '
  { printf "  %-12s %10s   service %7.3f   imdecode %7.3f   ratio %.3f\n", $1, $2, $3, $4, $5 }'
