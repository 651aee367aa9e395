#!/bin/bash
# watch_mlx_v2.sh — serves delegations from the bridge folder with the local model.
#
# A requester writes request.txt into ~/diduri_redovu/_bridge: a first line
# "# id: <uuid>", then the prompt. This watcher takes processing.lock, runs
# hbk-mlx once on the prompt and writes response.txt, whose first line repeats
# the id, followed by the answer (or a line starting "ERROR: " when the local
# model failed). The requester acknowledges with consumed.txt; then the
# response, the acknowledgement and the lock go away and the next request is
# taken. status.json carries a heartbeat every few seconds, also while the
# model works, so the app can tell a busy watcher from a dead one.
#
# Started by the per-user launchd job through its launcher, with HBK_MLX_MODEL
# and HBK_MLX_TEMPERATURE in the environment; hbk-mlx reads both itself.
# Written for bash 3.2 and POSIX tools, so it runs as macOS ships it.
# The log carries ids, sizes and timings, never a prompt or an answer.

set -u
umask 077

readonly BRIDGE_PARENT="${HOME:-}/diduri_redovu"
readonly BRIDGE="$BRIDGE_PARENT/_bridge"
readonly RUNNER="${HOME:-}/Library/Application Support/diduri_redovu/hbk-mlx"
# The runner's own default when the job names no model.
readonly MODEL="${HBK_MLX_MODEL-mlx-community/granite-3.3-8b-instruct-8bit}"

readonly REQUEST="$BRIDGE/request.txt"
readonly RESPONSE="$BRIDGE/response.txt"
readonly CONSUMED="$BRIDGE/consumed.txt"
readonly PROCESSING_LOCK="$BRIDGE/processing.lock"
readonly STATUS="$BRIDGE/status.json"
readonly SAVINGS="$BRIDGE_PARENT/savings.json"
# Holds this watcher's process id; a symbolic link is created in one step
# together with its content, so two starting watchers cannot both win.
readonly INSTANCE_LOCK="$BRIDGE/.watcher.pid"

readonly POLL_SECONDS=0.5
# While the model works its end is looked for more often: the answer should
# not wait on the poll.
readonly RUNNER_POLL_SECONDS=0.1
# The app counts a heartbeat older than 12 s as a dead watcher.
readonly HEARTBEAT_SECONDS=2
# A response nobody acknowledges is dropped after this long, so a requester
# that gave up does not keep the bridge busy.
readonly ACK_TIMEOUT_SECONDS=120

readonly ID_PATTERN='^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$'

MODEL_JSON=""       # the model as a JSON string, made once
WORK=""             # private folder for the prompt, the answer and the runner's log
STATE="ready"       # what status.json reports
LAST_BEAT=-1000     # $SECONDS at the last heartbeat
RUNNER_PID=""       # the runner while it works
NAP_PID=""          # the current pause, so a signal need not wait for it
TAKEN_ID=""         # the request moved aside and not yet answered
PENDING_ID=""       # the request answered and not yet acknowledged
ACK_DEADLINE=0
REFUSED_LOGGED=""   # a request.txt that cannot be removed is reported once

log() {
  printf '%s watch_mlx_v2: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >&2
}

# Prints $1 as a JSON string literal. Control characters are dropped: a
# model id never holds any.
json_string() {
  local s
  s=$(printf '%s' "$1" | tr -d '\000-\037')
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

# Replaces $1 with the standard input in one rename, so a reader sees the old
# file or the new one, never a part. A symbolic link at $1 is replaced, not
# written through.
write_atomically() {
  local target=$1 tmp
  tmp=$(mktemp "$(dirname "$target")/.hbk-write.XXXXXX") || return 1
  if cat > "$tmp" && mv -f "$tmp" "$target"; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

heartbeat() {
  printf '{"status": "%s", "model": %s, "last_heartbeat": %s, "pid": %s}\n' \
    "$STATE" "$MODEL_JSON" "$(date +%s)" "$$" | write_atomically "$STATUS" ||
    log "could not write status.json"
  LAST_BEAT=$SECONDS
}

heartbeat_if_due() {
  if [ $((SECONDS - LAST_BEAT)) -ge "$HEARTBEAT_SECONDS" ]; then
    heartbeat
  fi
}

set_state() {
  STATE=$1
  heartbeat
}

present() {
  [ -e "$1" ] || [ -L "$1" ]
}

# Sleeps $1 seconds in a way a signal interrupts at once: the shell runs a
# trap during "wait" but only after a foreground command ends.
pause() {
  sleep "$1" &
  NAP_PID=$!
  wait "$NAP_PID"
  NAP_PID=""
}

take_instance_lock() {
  local other
  if ln -s "$$" "$INSTANCE_LOCK" 2>/dev/null; then
    return 0
  fi
  other=$(readlink "$INSTANCE_LOCK" 2>/dev/null)
  if [ -n "$other" ] && kill -0 "$other" 2>/dev/null &&
     ps -p "$other" -o command= 2>/dev/null | grep -q 'watch_mlx'; then
    log "another watcher (pid $other) already serves $BRIDGE"
    return 1
  fi
  log "removing the lock of a watcher that is gone (pid ${other:-unknown})"
  rm -f "$INSTANCE_LOCK"
  ln -s "$$" "$INSTANCE_LOCK" 2>/dev/null
}

prepare_bridge() {
  if [ ! -d "$BRIDGE" ]; then
    if present "$BRIDGE"; then
      log "$BRIDGE exists but is not a folder"
      return 1
    fi
    mkdir -p "$BRIDGE" && chmod 700 "$BRIDGE_PARENT" "$BRIDGE" || return 1
  fi
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/hbk-watch.XXXXXX") || return 1
}

release_request() {
  rm -f "$PROCESSING_LOCK"
  TAKEN_ID=""
}

# The acknowledgement came, a newer request superseded the answer, or nobody
# took it in time: clear the handshake files so the next request starts clean.
finish_delivery() {
  log "request $PENDING_ID: $1"
  rm -f "$RESPONSE" "$CONSUMED" "$PROCESSING_LOCK"
  PENDING_ID=""
}

# Moves request.txt aside when it is a regular file with a well-formed id line;
# anything else is refused and removed. On success TAKEN_ID holds the id and
# $WORK/prompt the prompt.
take_request() {
  local first id
  if [ -L "$REQUEST" ] || [ ! -f "$REQUEST" ]; then
    if rm -f "$REQUEST" 2>/dev/null; then
      log "refused request.txt: not a regular file"
    elif [ -z "$REFUSED_LOGGED" ]; then
      log "refused request.txt: not a regular file, and it cannot be removed"
      REFUSED_LOGGED=1
    fi
    return 1
  fi
  REFUSED_LOGGED=""
  rm -f "$PROCESSING_LOCK"
  (set -C; : > "$PROCESSING_LOCK") 2>/dev/null || { log "could not take processing.lock"; return 1; }
  rm -f "$WORK/request"
  if ! mv -f "$REQUEST" "$WORK/request" 2>/dev/null; then
    log "could not move request.txt aside"
    rm -f "$PROCESSING_LOCK"
    return 1
  fi
  # It could have been swapped between the test and the move.
  if [ -L "$WORK/request" ] || [ ! -f "$WORK/request" ]; then
    log "refused request.txt: not a regular file"
    rm -f "$WORK/request" "$PROCESSING_LOCK"
    return 1
  fi
  first=""
  IFS= read -r first < "$WORK/request"
  id=${first#"# id: "}
  if [ "$id" = "$first" ] || [[ ! $id =~ $ID_PATTERN ]]; then
    log "discarded request.txt: its first line is not \"# id: \" and a well-formed id"
    rm -f "$WORK/request" "$PROCESSING_LOCK"
    return 1
  fi
  tail -n +2 "$WORK/request" > "$WORK/prompt"
  TAKEN_ID=$id
  # Leftovers of an earlier exchange must not be mistaken for this one's.
  rm -f "$RESPONSE" "$CONSUMED"
  return 0
}

# Runs the model on $WORK/prompt; the answer lands in $WORK/answer, or the
# failure as an "ERROR: " line. The heartbeat goes on while the model works.
run_model() {
  local status detail
  if [ ! -x "$RUNNER" ]; then
    printf 'ERROR: the local model runner is not installed (%s)\n' "$RUNNER" > "$WORK/answer"
    return 1
  fi
  "$RUNNER" --file "$WORK/prompt" < /dev/null > "$WORK/answer" 2> "$WORK/runner.log" &
  RUNNER_PID=$!
  while kill -0 "$RUNNER_PID" 2>/dev/null; do
    heartbeat_if_due
    pause "$RUNNER_POLL_SECONDS"
  done
  wait "$RUNNER_PID"
  status=$?
  RUNNER_PID=""
  # The runner's log lines name the model and timings, never the prompt.
  sed 's/^/  /' "$WORK/runner.log" >&2
  if [ "$status" -eq 0 ]; then
    return 0
  fi
  detail=$(grep -v '^[[:space:]]*$' "$WORK/runner.log" | tail -n 1)
  detail=${detail#hbk-mlx: }
  if [ -n "$detail" ]; then
    printf 'ERROR: the local model failed (hbk-mlx exit %s): %s\n' "$status" "$detail" > "$WORK/answer"
  else
    printf 'ERROR: the local model failed (hbk-mlx exit %s)\n' "$status" > "$WORK/answer"
  fi
  return 1
}

# Adds this answer to the running totals that the app's status panel shows.
# Tokens are estimated at four bytes each: the runner reports no count.
record_savings() {
  local bytes tokens total count
  bytes=$(wc -c < "$WORK/answer")
  tokens=$(((bytes + 3) / 4))
  total=$(sed -n 's/^.*"total_output_tokens"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*$/\1/p' "$SAVINGS" 2>/dev/null | head -n 1)
  count=$(sed -n 's/^.*"delegations"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*$/\1/p' "$SAVINGS" 2>/dev/null | head -n 1)
  printf '{\n  "delegations": %s,\n  "last_updated": %s,\n  "total_output_tokens": %s\n}\n' \
    "$((10#${count:-0} + 1))" "$(date +%s)" "$((10#${total:-0} + tokens))" | write_atomically "$SAVINGS" ||
    log "could not update savings.json"
}

# Returns non-zero when no request could be taken.
serve_request() {
  local started ok bytes
  take_request || return 1
  started=$SECONDS
  log "request $TAKEN_ID: taken ($(wc -c < "$WORK/prompt" | tr -d ' ') bytes)"
  set_state processing
  if run_model; then ok=1; else ok=""; fi
  # An acknowledgement that arrived while the model worked belongs to an
  # earlier exchange; left in place it would drop this answer unread.
  rm -f "$CONSUMED"
  if ! { printf '# id: %s\n' "$TAKEN_ID"; cat "$WORK/answer"; } | write_atomically "$RESPONSE"; then
    log "request $TAKEN_ID: could not write response.txt"
    release_request
    set_state ready
    return 0
  fi
  PENDING_ID=$TAKEN_ID
  TAKEN_ID=""
  ACK_DEADLINE=$((SECONDS + ACK_TIMEOUT_SECONDS))
  bytes=$(wc -c < "$WORK/answer" | tr -d ' ')
  if [ -n "$ok" ]; then
    log "request $PENDING_ID: answered ($bytes bytes) in $((SECONDS - started)) s"
    record_savings
  else
    log "request $PENDING_ID: answered with an error after $((SECONDS - started)) s"
  fi
  rm -f "$WORK/request" "$WORK/prompt" "$WORK/answer" "$WORK/runner.log"
  set_state ready
  return 0
}

shut_down() {
  trap '' TERM INT HUP
  [ -n "$NAP_PID" ] && kill "$NAP_PID" 2>/dev/null
  if [ -n "$RUNNER_PID" ]; then
    kill -TERM "$RUNNER_PID" 2>/dev/null
    wait "$RUNNER_PID" 2>/dev/null
  fi
  # A request taken but not answered goes back, so the next watcher serves it.
  if [ -n "$TAKEN_ID" ] && [ -f "$WORK/request" ] && ! present "$REQUEST"; then
    mv -f "$WORK/request" "$REQUEST" 2>/dev/null && log "request $TAKEN_ID: put back for the next watcher"
  fi
  if [ -n "$PENDING_ID" ] && present "$CONSUMED"; then
    finish_delivery "acknowledged"
  fi
  rm -f "$PROCESSING_LOCK"
  STATE=stopped
  heartbeat
  if [ -n "$WORK" ]; then
    rm -f "$WORK"/*
    rmdir "$WORK" 2>/dev/null
  fi
  [ "$(readlink "$INSTANCE_LOCK" 2>/dev/null)" = "$$" ] && rm -f "$INSTANCE_LOCK"
  log "stopped"
  exit 0
}

main() {
  if [ -z "${HOME:-}" ]; then
    echo "watch_mlx_v2: HOME is not set" >&2
    exit 1
  fi
  prepare_bridge || { log "cannot prepare $BRIDGE"; exit 1; }
  if ! take_instance_lock; then
    rmdir "$WORK" 2>/dev/null
    exit 1
  fi
  trap shut_down TERM INT HUP
  if present "$PROCESSING_LOCK"; then
    log "removing a stale processing.lock"
    rm -f "$PROCESSING_LOCK"
  fi
  MODEL_JSON=$(json_string "$MODEL")
  log "serving $BRIDGE with $MODEL"
  set_state ready
  while :; do
    heartbeat_if_due
    if [ -n "$PENDING_ID" ]; then
      if present "$CONSUMED"; then
        finish_delivery "acknowledged"
      elif present "$REQUEST"; then
        finish_delivery "superseded by a new request"
      elif [ "$SECONDS" -ge "$ACK_DEADLINE" ]; then
        finish_delivery "not acknowledged within $ACK_TIMEOUT_SECONDS s; response dropped"
      fi
    fi
    if [ -z "$PENDING_ID" ] && present "$REQUEST" && serve_request; then
      continue
    fi
    pause "$POLL_SECONDS"
  done
}

main "$@"
