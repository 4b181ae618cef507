# shellcheck shell=bash
# The faults group's steps on one simulated camera (bench/reliability/faults): sourced by a worker
# that has the camera's env exported and fault_dir, fault_bin and REL_AUTH set.
#
#   fault_api METHOD [PARAMS]     one request through nginx: api_http, api_took (s), api_reply
#   fault_answer                  the last reply as "ok", "CODE message" or "HTTP N"
#   fault_inject SPEC / fault_clear SPEC
#                                 SPEC is "TARGET MODE", "absent SERVICE", "statefile" (the PTZ
#                                 agent's state folder replaced by a plain file), "agent-move" (an
#                                 AbsoluteMove through the PTZ agent) or several of them joined by ";"
#   fault_probe                   "PID FD RSS_KIB CONNECTIONS MATCH_RULES" of aimcal
#   fault_channels                "OPENED CLOSED" relay connections so far (camsim's log)
#   fault_manual_events / fault_auto_end
#                                 the accepted manual events since the last clear; the last
#                                 automatic calibration event sent ("STATE CODE", or "none")

fault_ctl() { timeout --kill-after=5 60 "$fault_bin/camsimctl" "$@"; }

fault_now() { printf '%s\n' "${EPOCHREALTIME/,/.}"; }

fault_since() { awk -v a="$1" -v b="$(fault_now)" 'BEGIN { printf "%.2f", b - a }'; }

fault_api() {
  local body out
  body="{\"apiVersion\": \"1.0\", \"method\": \"$1\"${2:+, \"params\": $2}}"
  out=$(printf 'user = "%s"\n' "$REL_AUTH" |
    curl -sS -K - --max-time 40 -o "$fault_dir/fault-reply" -w '%{http_code} %{time_total}' \
      -H 'Content-Type: application/json' -d "$body" \
      "$SIMCAM_HTTP_URL/local/aimcal/aimcal.fcgi" 2>/dev/null) || out="000 0"
  api_http=${out% *}
  api_took=$(awk -v t="${out#* }" 'BEGIN { printf "%.2f", t }')
  api_reply=$(cat "$fault_dir/fault-reply" 2>/dev/null || true)
  rm -f "$fault_dir/fault-reply"
}

fault_answer() {
  if [ "$api_http" != 200 ]; then
    echo "HTTP $api_http"
    return
  fi
  jq -r 'if .error then "\(.error.code) \(.error.message)" else "ok" end' <<<"$api_reply" \
    2>/dev/null || echo "no JSON"
}

# The state word of the automatic calibration, through the API.
fault_auto_state() {
  fault_api getAutoCalibrationState
  jq -r '.data.state // "?"' <<<"$api_reply" 2>/dev/null || echo "?"
}

fault_one() {
  local word=$1 rest=$2
  case $word in
    absent) fault_ctl absent "$rest" >/dev/null ;;
    statefile)
      mv "$fault_dir/agent" "$fault_dir/agent.away"
      : >"$fault_dir/agent"
      ;;
    agent-move) fault_agent_move 5.0 -35.0 ;;
    *) fault_ctl fault "$word" "$rest" >/dev/null ;;
  esac
}

fault_undo() {
  local word=$1 rest=$2
  case $word in
    absent) fault_ctl present "$rest" >/dev/null ;;
    statefile)
      if [ -d "$fault_dir/agent.away" ]; then
        rm -f "$fault_dir/agent"
        mv "$fault_dir/agent.away" "$fault_dir/agent"
      fi
      ;;
    agent-move) ;;
    *) fault_ctl fault "$word" none >/dev/null ;;
  esac
}

fault_each() {
  local action=$1 spec=$2 part word rest
  local IFS=';'
  for part in $spec; do
    part=${part# }
    word=${part%% *}
    rest=${part#"$word"}
    rest=${rest# }
    IFS=' ' "$action" "$word" "$rest"
  done
}

fault_inject() { fault_each fault_one "$1"; }

fault_clear() {
  fault_each fault_undo "$1"
  fault_ctl faults-clear >/dev/null
}

# A movement started through the PTZ agent, as another client of the camera would start it.
fault_agent_move() {
  gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" --timeout 5 --dest com.orvo.RemotePtzAgent1 \
    --object-path /com/orvo/RemotePtzAgent1/Channel/1 \
    --method com.orvo.RemotePtzAgent1.Channel.AbsoluteMove \
    "(uint32 2, (true, $1), (true, $2))" "(uint32 1, 1.0, 1.0)" "(uint32 1, (true, 0.0))" \
    "(uint32 1, 1.0)" >/dev/null
}

fault_probe() {
  local pid names name rules=0 conns=0 r
  pid=$(cat "$fault_dir/aimcal.pid" 2>/dev/null || echo 0)
  if [ ! -d "/proc/$pid" ]; then
    echo "0 0 0 0 0"
    return
  fi
  names=$(busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" list --unique --no-legend --no-pager \
    2>/dev/null | awk -v p="$pid" '$2 == p { print $1 }')
  for name in $names; do
    r=$(busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.Debug.Stats GetConnectionStats s "$name" \
      2>/dev/null | grep -o '"MatchRules" u [0-9]*' | awk '{ print $3 }')
    rules=$((rules + ${r:-0}))
    conns=$((conns + 1))
  done
  echo "$pid $(rel_fds "$pid") $(rel_rss_kib "$pid") $conns $rules"
}

fault_channels() {
  local opened closed
  opened=$(grep -c 'relay-DEBUG.*connection [0-9]* opened' "$fault_dir/camsim.log" || true)
  closed=$(grep -c 'relay-DEBUG.*connection [0-9]* closed' "$fault_dir/camsim.log" || true)
  echo "$opened $closed"
}

# Waits up to S seconds for every relay connection to be closed; prints "OPENED CLOSED".
fault_channels_settle() {
  local deadline counts
  deadline=$((SECONDS + $1))
  counts=$(fault_channels)
  while [ "${counts% *}" != "${counts#* }" ] && [ $SECONDS -lt "$deadline" ]; do
    sleep 0.2
    counts=$(fault_channels)
  done
  echo "$counts"
}

fault_records() { fault_ctl records 2>/dev/null || echo '[]'; }

fault_manual_events() {
  fault_records | jq '[.[] | select(.call == "SendEvent"
      and .topic == "PositioningCalibration/ManualCalibration" and (has("error") | not))]
    | length'
}

fault_auto_end() {
  fault_records | jq -r '[.[] | select(.call == "SendEvent"
      and .topic == "PositioningCalibration/AutoCalibration")] | last
    | if . == null then "none" else "\(.values.state) \(.values.errorCode)"
      + (if has("error") then " (refused)" else "" end) end'
}

fault_moves() {
  fault_records | jq '[.[] | select(.service == "ptz-agent" and .call == "AbsoluteMove")] | length'
}

# Waits up to S seconds for the automatic calibration's state word to be 0.
fault_wait_idle() {
  local deadline=$((SECONDS + $1)) state
  state=$(fault_auto_state)
  while [ "$state" != 0 ] && [ $SECONDS -lt "$deadline" ]; do
    sleep 0.1
    state=$(fault_auto_state)
  done
  [ "$state" = 0 ]
}

# Waits up to S seconds until a run has made its first attempt (its second move) or ended.
fault_wait_attempt() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt "$deadline" ]; do
    [ "$(fault_moves)" -ge 2 ] && return 0
    [ "$(fault_auto_state)" = 0 ] && return 0
    sleep 0.2
  done
  return 1
}

# A data point of CAMERA at image spot X Y: select, the simulated operator's aim, confirm.
fault_point() {
  fault_api selectCalibrationTarget "{\"x\": $2, \"y\": $3}"
  [ "$(fault_answer)" = ok ] || return 1
  fault_ctl aim "$1" "$2" "$3" >/dev/null || return 1
  fault_api onCalibrationTarget
  [ "$(fault_answer)" = ok ]
}

fault_start() {
  fault_api startManualCalibration "{\"camera\": $1, \"width\": 1280, \"height\": 960}"
  [ "$(fault_answer)" = ok ]
}

# The state a manual step is faulted in: STEP of a calibration of CAMERA.
fault_manual_setup() {
  local step=$1 camera=$2
  case $step in
    start | skip | status) ;;
    abort) fault_start "$camera" && fault_api selectCalibrationTarget '{"x": 0, "y": 0}' ;;
    save | select) fault_start "$camera" && fault_point "$camera" 0 0 ;;
    target)
      fault_start "$camera" && fault_point "$camera" 0 0 &&
        fault_api selectCalibrationTarget '{"x": 0.5, "y": 0.5}' &&
        fault_ctl aim "$camera" 0.5 0.5 >/dev/null
      ;;
  esac
}

# The faulted request of STEP.
fault_manual_call() {
  local step=$1 camera=$2
  case $step in
    start) fault_api startManualCalibration "{\"camera\": $camera, \"width\": 1280, \"height\": 960}" ;;
    abort) fault_api abortManualCalibration ;;
    save) fault_api saveManualCalibration ;;
    skip) fault_api skipManualCalibration "{\"camera\": $camera}" ;;
    select) fault_api selectCalibrationTarget '{"x": 0.5, "y": 0.5}' ;;
    target) fault_api onCalibrationTarget ;;
    status) fault_api getCalibrationStatus ;;
  esac
}

# What is left of a calibration: "state S, session|no session, in progress N" (N cameras whose
# record says in progress).
fault_leftover() {
  local state session progress
  state=$(fault_auto_state)
  fault_api getCalibrationInformation
  case $(fault_answer) in 16\ *) session="no session" ;; *) session="session $(fault_answer)" ;; esac
  fault_api getCalibrationStatus
  progress=$(jq '[.data.cameras[]? | select(.status == 1)] | length' <<<"$api_reply" 2>/dev/null ||
    echo "?")
  echo "state $state, $session, in progress $progress"
}

# A normal manual step of CAMERA after the fault has gone: start, one data point, abort.
fault_manual_recovers() {
  set -- "${1:-1}"
  fault_start "$1" && fault_point "$1" 0 0 && fault_api abortManualCalibration &&
    [ "$(fault_answer)" = ok ]
}

# A normal automatic calibration after the fault has gone: it starts, makes its first attempt
# and sends its progress, and ends on an abort with STOPPED.
fault_auto_recovers() {
  local end
  fault_ctl clear >/dev/null
  fault_api startAutoCalibration '{"camera": [1]}'
  [ "$(fault_answer)" = ok ] || return 1
  fault_wait_attempt 30 || return 1
  fault_api abortAutoCalibration
  fault_wait_idle 20 || return 1
  end=$(fault_auto_end)
  [ "$end" = "STOPPED 0" ] || return 1
  fault_records | jq -e '[.[] | select(.call == "SendEvent" and .values.state == "RUNNING")]
    | length > 0' >/dev/null
}
