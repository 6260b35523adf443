# Sourced by the SDK's shell tests: a real vlm-server on a free loopback port.

# A port free on TCP at 127.0.0.1 and on UDP, as the server binds both.
free_port() {
  python3 -c '
import socket
for _ in range(50):
    with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        try:
            udp.bind(("0.0.0.0", port))
        except OSError:
            continue
        print(port)
        break'
}

# start_server PROGRAM DIR PORT LIMIT1 LIMIT2: runs PROGRAM -C DIR with those settings in the
# background, sets server_pid, and returns once it answers a status query (1 if it never does).
# A port taken before the server binds it (the server then exits at once) is replaced by
# another free one; server_port says which port it got.
start_server() {
  local program="$1" dir="$2" port="$3" attempt
  for attempt in 1 2 3; do
    printf '{"port": %s, "receive_limit_1": %s, "receive_limit_2": %s}\n' "$port" "$4" "$5" \
      > "$dir/config.json"
    "$program" -C "$dir" > "$dir/console.txt" 2>&1 &
    server_pid=$!
    server_port="$port"
    for _ in $(seq 1 100); do
      if python3 -c "
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.1)
s.sendto(b'\xe0', ('127.0.0.1', $port))
try: s.recv(2048)
except OSError: sys.exit(1)"; then return 0; fi
      kill -0 "$server_pid" 2>/dev/null || break
    done
    if kill -0 "$server_pid" 2>/dev/null; then break; fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    port="$(free_port)"
  done
  echo "vlm-server did not start:" >&2
  cat "$dir/console.txt" >&2
  return 1
}
