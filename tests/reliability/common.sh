# shellcheck shell=bash disable=SC2034
# Shared by the reliability table's groups (tests/reliability/*): sourced, not run.
#
#   rel_row WHAT MUST HAPPENED SECONDS BEFORE AFTER held|broke
#       prints one row of the table on stdout, under the group's name (REL_GROUP, the name of the
#       group's file); tabs and line feeds in a field become spaces
#   rel_resources DIR
#       "aimcal 9.8 MB 12 fd, viewpick 3.1 MB 9 fd" for the services of the camera in DIR, from
#       /proc (VmRSS and the entries of fd/); a service that does not run reads "down"
#   rel_rss_kib PID, rel_fds PID
#       one process's resident memory in KiB and its open descriptors
#   rel_up DIR [simcam up options...]
#       brings a simulated camera up in DIR with a fresh password, exports its env, the password
#       (SIMCAM_HTTP_PASSWORD) and REL_AUTH ("user:password", for curl -u and wrk), and brings it
#       down again when the group's shell exits
#   rel_build [plain|fuzz|asan|tsan]
#       builds a flavour unless its programs are there already; prints its folder
# REL_TOP is the repository, REL_SHORT is 1 in the short form (the group's --short).
REL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
REL_SHORT=0
REL_GROUP=$(basename "$0")
for rel_arg in "$@"; do [ "$rel_arg" = --short ] && REL_SHORT=1; done
unset rel_arg
export SIMCAM_BIN_DIR=${SIMCAM_BIN_DIR:-${BENCH_BUILD_DIR:-$REL_TOP/build}/bin}
export SIMCAM_LIB_DIR=${SIMCAM_LIB_DIR:-${BENCH_BUILD_DIR:-$REL_TOP/build}/lib}

rel_row() {
  local field out=ROW$'\t'$REL_GROUP
  [ $# -eq 7 ] || { echo "rel_row: 7 fields, not $#: $*" >&2; return 1; }
  for field in "$@"; do
    field=${field//$'\t'/ }
    field=${field//$'\n'/ }
    field=${field//|/\\|}
    out+=$'\t'$field
  done
  printf '%s\n' "$out"
}

rel_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
rel_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

rel_resources() {
  local dir=$1 part pid out=
  for part in aimcal viewpick; do
    [ -n "$out" ] && out+=", "
    pid=$(cat "$dir/$part.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
      out+=$(awk -v n="$part" -v k="$(rel_rss_kib "$pid")" -v f="$(rel_fds "$pid")" \
        'BEGIN { printf "%s %.1f MB %d fd", n, k / 1024, f }')
    else
      out+="$part down"
    fi
  done
  printf '%s\n' "$out"
}

rel_cameras=()
rel_down_all() {
  local dir
  for dir in "${rel_cameras[@]}"; do
    "$REL_TOP/sim/simcam" down "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
  done
}
trap rel_down_all EXIT

rel_up() {
  local dir=$1
  shift
  rel_cameras+=("$dir")
  SIMCAM_HTTP_PASSWORD=${SIMCAM_HTTP_PASSWORD:-$(openssl rand -hex 12)}
  export SIMCAM_HTTP_PASSWORD
  "$REL_TOP/sim/simcam" up "$dir" --watch-pid $$ "$@" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$dir/env"
  set +a
  export REL_AUTH="$SIMCAM_HTTP_USER:$SIMCAM_HTTP_PASSWORD"
}

rel_build() {
  local flavour=${1:-plain} dir
  case $flavour in plain) dir=$REL_TOP/build ;; *) dir=$REL_TOP/build-$flavour ;; esac
  if [ "$flavour" = plain ] && [ -n "${BENCH_BUILD_DIR:-}" ]; then dir=$BENCH_BUILD_DIR; fi
  if [ ! -x "$dir/bin/aimcal" ]; then "$REL_TOP/scripts/build" "$flavour" >&2; fi
  printf '%s\n' "$dir"
}
