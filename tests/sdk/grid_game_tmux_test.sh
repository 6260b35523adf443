#!/usr/bin/env bash
# Two players of examples/c/grid_game in tmux, through a real vlm-server on a free loopback
# port: alice moves three steps right, and bob's screen shows her there.
#   grid_game_tmux_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
game="$build/examples/grid_game"
scratch="$(mktemp -d)"
socket="vlm-grid-test-$$"
server_pid=""
tmux_pid=""
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  if [ -n "$tmux_pid" ]; then kill "$tmux_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "grid_game_tmux_test: $*" >&2
  for player in alice bob; do
    echo "--- $player's screen:" >&2
    tmux_ capture-pane -p -t "$player" >&2 2>/dev/null || true
  done
  exit 1
}

# Waits up to 20 s until the player's screen has a line matching the pattern; prints it.
wait_screen() {
  local player="$1" pattern="$2" line
  for _ in $(seq 1 200); do
    if line="$(tmux_ capture-pane -p -t "$player" 2>/dev/null | grep -E -m1 -- "$pattern")"; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# shellcheck source=server_helpers.sh
source "$(dirname "$0")/server_helpers.sh"
start_server "$build/vlm-server" "$scratch" "$(free_port)" 2000 4000 || exit 1
port="$server_port"

export TERM=xterm
tmux_ new-session -d -s alice -x 80 -y 30 "$game -n alice -l 2000 127.0.0.1 $port; sleep 30"
tmux_pid="$(tmux_ display-message -p '#{pid}')"
tmux_ new-session -d -s bob -x 80 -y 30 "$game -n bob -l 2000 127.0.0.1 $port; sleep 30"

wait_screen alice '^You: alice \([0-9]+,[0-9]+\)  \[in the room\]' >/dev/null ||
  fail "alice did not get into the room"
wait_screen bob '^  alice \([0-9]+,[0-9]+\)' >/dev/null || fail "bob does not see alice"
position="$(wait_screen alice '^You: alice ')"
x="$(sed -E 's/^You: alice \(([0-9]+),([0-9]+)\).*/\1/' <<<"$position")"
y="$(sed -E 's/^You: alice \(([0-9]+),([0-9]+)\).*/\2/' <<<"$position")"
if [ "$x" -le 26 ]; then keys=(l l l); to=$((x + 3)); else keys=(h h h); to=$((x - 3)); fi

tmux_ send-keys -t alice "${keys[@]}"
wait_screen alice "^You: alice \\($to,$y\\)" >/dev/null || fail "alice did not move to ($to,$y)"
wait_screen bob "^  alice \\($to,$y\\)" >/dev/null || fail "bob does not see alice at ($to,$y)"

# q leaves: the others see the player go.
tmux_ send-keys -t alice q
wait_screen bob '^You: bob ' >/dev/null
for _ in $(seq 1 100); do
  if ! tmux_ capture-pane -p -t bob | grep -q '^  alice'; then
    echo "grid game under tmux: ok (alice moved to ($to,$y), then left)"
    exit 0
  fi
  sleep 0.1
done
fail "bob still sees alice after she left"
