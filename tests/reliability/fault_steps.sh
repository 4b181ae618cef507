# shellcheck shell=bash disable=SC2034,SC2154
# The faults group's steps on one simulated camera (tests/reliability/faults): sourced by a worker
# that has the camera's env exported and fault_dir, fault_bin and REL_AUTH set.
#
#   fault_api METHOD [PARAMS]     one request through nginx: api_http, api_took (s), api_reply;
#                                 curl gives up after fault_api_max_time (40 s)
#   fault_answer                  the last reply as "ok", "CODE message" or "HTTP N"
#   fault_inject FAULT / fault_clear FAULT
#                                 FAULT is "TARGET MODE", "absent SERVICE", "statefile" (the PTZ
#                                 agent's state folder replaced by a plain file), "agent-move" (an
#                                 AbsoluteMove through the PTZ agent), "producer-back" (the event
#                                 producer leaves the bus and comes back) or several of them joined by ";"
#   fault_probe                   "PID FD RSS_KIB MATCH_RULES" of aimcal
#   fault_channels                "OPENED CLOSED" relay connections so far (camsim's log)
#   fault_mark                    marks where camsim's records of the row begin
#   fault_manual_events / fault_auto_end
#                                 the accepted manual events since the mark; the last
#                                 automatic calibration event sent ("STATE CODE", or "none")

fault_ctl() { timeout --kill-after=5 60 "$fault_bin/camsimctl" "$@"; }

fault_now() { printf '%s\n' "${EPOCHREALTIME/,/.}"; }

fault_since() { awk -v a="$1" -v b="$(fault_now)" 'BEGIN { printf "%.2f", b - a }'; }

fault_api() {
  local body out reply=$fault_dir/fault-reply.$BASHPID
  body="{\"apiVersion\": \"1.0\", \"method\": \"$1\"${2:+, \"params\": $2}}"
  out=$(printf 'user = "%s"\n' "$REL_AUTH" |
    curl -sS -K - --max-time "${fault_api_max_time:-40}" -o "$reply" \
      -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' -d "$body" \
      "$SIMCAM_HTTP_URL/local/aimcal/aimcal.fcgi" 2>/dev/null) || out="000 0"
  api_http=${out% *}
  api_took=$(awk -v t="${out#* }" 'BEGIN { printf "%.2f", t }')
  api_reply=$(cat "$reply" 2>/dev/null || true)
  rm -f "$reply"
}

# The reply texts are aimcal's own (docs/architecture.md, tests/support/calibration_api_texts.h):
# members one a line, so a line's pattern reads them without a JSON parser per request.
fault_answer() {
  local code='"code": ([0-9]+),' message='"message": "([^"]*)"'
  if [ "$api_http" != 200 ]; then
    echo "HTTP $api_http"
  elif [[ $api_reply =~ \"error\":\ \{ ]]; then
    [[ $api_reply =~ $code ]] && printf '%s ' "${BASH_REMATCH[1]}"
    [[ $api_reply =~ $message ]] && printf '%s' "${BASH_REMATCH[1]}"
    echo
  elif [[ $api_reply =~ \"data\": ]]; then
    echo ok
  else
    echo "no reply"
  fi
}

# The state word of the automatic calibration, through the API.
fault_auto_state() {
  local state='"state": (-?[0-9]+)'
  fault_api getAutoCalibrationState
  if [[ $api_reply =~ $state ]]; then echo "${BASH_REMATCH[1]}"; else echo "?"; fi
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
    producer-back) fault_producer_back ;;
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
    producer-back) fault_producer_back ;;
    *) ;; # removed by faults-clear, which comes first
  esac
}

fault_each() {
  local action=$1 faults=$2 one word rest
  local IFS=';'
  for one in $faults; do
    one=${one# }
    word=${one%% *}
    rest=${one#"$word"}
    rest=${rest# }
    IFS=' ' "$action" "$word" "$rest"
  done
}

fault_inject() { fault_each fault_one "$1"; }

fault_clear() {
  fault_ctl faults-clear >/dev/null
  fault_each fault_undo "$1"
}

# The event producer leaves the bus and comes back, as a restarted one would: aimcal declares its
# events again.
fault_producer_back() {
  fault_ctl absent event-producer >/dev/null
  fault_ctl present event-producer >/dev/null
  sleep 1
}

# A movement started through the PTZ agent, as another client of the camera would start it.
fault_agent_move() {
  gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" --timeout 5 --dest com.orvo.RemotePtzAgent1 \
    --object-path /com/orvo/RemotePtzAgent1/Channel/1 \
    --method com.orvo.RemotePtzAgent1.Channel.AbsoluteMove \
    "(uint32 2, (true, $1), (true, $2))" "(uint32 1, 1.0, 1.0)" "(uint32 1, (true, 0.0))" \
    "(uint32 1, 1.0)" >/dev/null
}

fault_bus() {
  gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" --timeout 5 --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method "$@" 2>/dev/null
}

# aimcal's unique name on the bus (PID): looked up once for each aimcal process.
fault_aimcal_name() {
  local cache=$fault_dir/fault-aimcal-name name
  if [ "$(cut -d' ' -f1 "$cache" 2>/dev/null)" = "$1" ]; then
    cut -d' ' -f2 "$cache"
    return
  fi
  for name in $(fault_bus org.freedesktop.DBus.ListNames | grep -o ':[0-9.]*'); do
    if [ "$(fault_bus org.freedesktop.DBus.GetConnectionUnixProcessID "$name" |
      grep -o '[0-9]*,' | tr -d ,)" = "$1" ]; then
      echo "$1 $name" >"$cache"
      echo "$name"
      return
    fi
  done
}

# "PID FD RSS_KIB MATCH_RULES" of aimcal: a leaked bus connection or channel shows in its
# descriptors, a leaked proxy in the match rules of its bus connection (the bus's statistics).
fault_probe() {
  local pid name rules
  pid=$(cat "$fault_dir/aimcal.pid" 2>/dev/null || echo 0)
  if [ ! -d "/proc/$pid" ]; then
    echo "0 0 0 0"
    return
  fi
  name=$(fault_aimcal_name "$pid")
  rules=$(fault_bus org.freedesktop.DBus.Debug.Stats.GetConnectionStats "$name" |
    grep -o "'MatchRules': <uint32 [0-9]*>" | grep -o '[0-9]*>' | tr -d '>')
  echo "$pid $(rel_fds "$pid") $(rel_rss_kib "$pid") ${rules:-0}"
}

# aimcal's peak resident memory (KiB) since fault_peak_reset, the kernel's high-water mark.
fault_peak_reset() {
  local pid
  pid=$(cat "$fault_dir/aimcal.pid" 2>/dev/null || echo 0)
  [ -d "/proc/$pid" ] && echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
}
fault_peak_kib() {
  local pid
  pid=$(cat "$fault_dir/aimcal.pid" 2>/dev/null || echo 0)
  awk '/^VmHWM:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$pid/status" 2>/dev/null ||
    echo 0
}

fault_channels() {
  awk '/relay-DEBUG.*connection [0-9]+ opened/ { o++ } /relay-DEBUG.*connection [0-9]+ closed/ {
    c++ } END { print o + 0, c + 0 }' "$fault_dir/camsim.log"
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

# The same aimcal, with no more descriptors and match rules: PROBE_BEFORE
# PROBE_AFTER as fault_probe prints them.
fault_no_growth() {
  local p0 f0 m0 p1 f1 m1
  read -r p0 f0 _ m0 <<<"$1"
  read -r p1 f1 _ m1 <<<"$2"
  [ "$p0" = "$p1" ] && [ "$p0" != 0 ] && [ "$f1" -le "$f0" ] && [ "$m1" -le "$m0" ]
}

# Waits until every call a delay in FAULT held back since INJECTED has been carried out.
fault_settle_delay() {
  local ms
  ms=$(grep -o 'delay:[0-9]*' <<<"$1" | cut -d: -f2 | sort -n | tail -1)
  [ -n "$ms" ] || return 0
  ms=$(awk -v t="$2" -v n="$(fault_now)" -v d="$ms" 'BEGIN { w = t + d / 1000 + 1 - n;
    print (w > 0) ? w : 0 }')
  sleep "$ms"
}

# The calls camsim recorded since fault_mark (its event log, one JSON object a line).
fault_mark() { fault_record_mark=$(wc -l <"$SIMCAM_EVENT_LOG"); }

fault_records() { tail -n +$((${fault_record_mark:-0} + 1)) "$SIMCAM_EVENT_LOG"; }

fault_manual_events() {
  fault_records | grep -F '"call":"SendEvent"' |
    grep -F '"topic":"PositioningCalibration/ManualCalibration"' | grep -vcF '"error":' || true
}

fault_auto_end() {
  local last state='"state":"([A-Z]+)"' code='"errorCode":(-?[0-9]+)'
  last=$(fault_records | grep -F '"call":"SendEvent"' |
    grep -F '"topic":"PositioningCalibration/AutoCalibration"' | tail -1)
  if [ -z "$last" ]; then
    echo none
    return
  fi
  [[ $last =~ $state ]] && printf '%s' "${BASH_REMATCH[1]}"
  [[ $last =~ $code ]] && printf ' %s' "${BASH_REMATCH[1]}"
  [[ $last == *'"error":'* ]] && printf ' (refused)'
  echo
}

fault_moves() {
  fault_records | grep -F '"service":"ptz-agent"' | grep -cF '"call":"AbsoluteMove"' || true
}

# Waits up to S seconds for the automatic calibration's state word to be 0.
fault_wait_idle() {
  local deadline=$((SECONDS + $1)) state
  state=$(fault_auto_state)
  while [ "$state" != 0 ] && [ $SECONDS -lt "$deadline" ]; do
    sleep 0.2
    state=$(fault_auto_state)
  done
  [ "$state" = 0 ]
}

# Follows camsim's records from the mark for up to S seconds, as camsim writes them (not polled),
# until one is the run's last event or MOVES AbsoluteMove calls have been made (0: no such end);
# prints "ended" or "moved", nothing when the time ran out.
fault_follow_records() {
  local seconds=$1 moves=$2 fd tailer line count=0
  exec {fd}< <(exec timeout "$seconds" tail -n +$((${fault_record_mark:-0} + 1)) -F \
    "$SIMCAM_EVENT_LOG" 2>/dev/null)
  tailer=$!
  while IFS= read -r -u "$fd" line; do
    if [[ $line == *'"topic":"PositioningCalibration/AutoCalibration"'* ]] &&
      [[ $line == *'"state":"STOPPED"'* || $line == *'"state":"ERROR"'* ]]; then
      echo ended
      break
    fi
    if [[ $line == *'"call":"AbsoluteMove"'* ]] && [ "$moves" -gt 0 ] &&
      [ $((count += 1)) -ge "$moves" ]; then
      echo moved
      break
    fi
  done
  kill "$tailer" 2>/dev/null || true
  exec {fd}<&-
}

# Waits up to S seconds for the run's last event, then for the state word to be 0.
fault_wait_end() {
  [ -n "$(fault_follow_records "$1" 0)" ] && fault_wait_idle 10
}

# Waits up to S seconds until a run has made its first attempt (its second move) or ended.
fault_wait_attempt() {
  [ -n "$(fault_follow_records "$1" 2)" ]
}

# The same for a run whose events nobody hears: polls its records and its state.
fault_poll_attempt() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt "$deadline" ]; do
    [ "$(fault_moves)" -ge 2 ] && return 0
    [ "$(fault_auto_state)" = 0 ] && return 0
    sleep 0.25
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
  if [ "$(fault_answer)" = ok ]; then
    progress=$(grep -c '"status": 1,' <<<"$api_reply" || true)
  else
    progress="? ($(fault_answer))"
  fi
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
  fault_mark
  fault_api startAutoCalibration '{"camera": [1]}'
  [ "$(fault_answer)" = ok ] || return 1
  fault_wait_attempt 30 || return 1
  fault_api abortAutoCalibration
  fault_wait_end 20 || return 1
  end=$(fault_auto_end)
  [ "$end" = "STOPPED 0" ] || return 1
  fault_records | grep -F '"call":"SendEvent"' | grep -qF '"state":"RUNNING"'
}
