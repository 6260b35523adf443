#!/usr/bin/env bash
# Installs the build tree BUILD (default build) under a scratch prefix and checks the files; then
# installs the .deb that `make package` built there, checks what it installed (the version, a
# start in a scratch directory answering a status query on a free loopback port), and removes
# the package again with dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

shopt -s nullglob
debs=("$build"/vlm-server_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package-roundtrip: expected one vlm-server .deb in $build, found ${#debs[@]}" >&2
  exit 1
fi
deb="${debs[0]}"
version="$(dpkg-deb -f "$deb" Version)"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

scratch="$(mktemp -d)"
server_pid=""
installed=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$installed" ]; then
    "${sudo_cmd[@]}" dpkg -r vlm-server >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== cmake --install $build --prefix $scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for path in bin/vlm-server bin/vlm-client share/vlm-server/config.example.json \
            lib/systemd/system/vlm-server.service etc/logrotate.d/vlm-server; do
  [ -e "$scratch/prefix/$path" ] || { echo "package-roundtrip: $path not installed" >&2; exit 1; }
done
grep -qx "ExecStart=$scratch/prefix/bin/vlm-server -C /var/lib/vlm-server" \
  "$scratch/prefix/lib/systemd/system/vlm-server.service" ||
  { echo "package-roundtrip: the unit does not name the installed program" >&2; exit 1; }

echo "== dpkg -i $deb"
"${sudo_cmd[@]}" dpkg -i "$deb"
installed=yes

for path in /usr/bin/vlm-server /usr/bin/vlm-client /usr/share/vlm-server/config.example.json \
            /usr/lib/systemd/system/vlm-server.service /etc/logrotate.d/vlm-server; do
  [ -e "$path" ] || { echo "package-roundtrip: $path not installed" >&2; exit 1; }
done
getent passwd vlm-server >/dev/null || { echo "package-roundtrip: no user vlm-server" >&2; exit 1; }
[ -d /var/lib/vlm-server ] || { echo "package-roundtrip: no /var/lib/vlm-server" >&2; exit 1; }

echo "== vlm-server --version"
got="$(/usr/bin/vlm-server --version)"
if [ "$got" != "VLM Server $version" ]; then
  echo "package-roundtrip: --version printed '$got', not 'VLM Server $version'" >&2
  exit 1
fi

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf '{"port": %s, "server_name": "package check"}\n' "$port" > "$scratch/config.json"
echo "== vlm-server -C $scratch on port $port"
/usr/bin/vlm-server -C "$scratch" > "$scratch/console.txt" 2>&1 &
server_pid=$!

answered=""
for _ in $(seq 1 50); do
  if status="$(/usr/bin/vlm-client status --json --timeout 200 "127.0.0.1:$port")"; then
    answered=yes
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
done
if [ -z "$answered" ]; then
  echo "package-roundtrip: no status from the installed server" >&2
  cat "$scratch/console.txt" >&2
  exit 1
fi
echo "$status"
case "$status" in
  *'"name":"package check"'*) ;;
  *) echo "package-roundtrip: the status record does not name the configured server" >&2; exit 1 ;;
esac
ls "$scratch/log"/log_*.txt >/dev/null

kill "$server_pid"
stopped=0
wait "$server_pid" || stopped=$?
server_pid=""
if [ "$stopped" -ne 0 ]; then
  echo "package-roundtrip: the server exited with $stopped after SIGTERM" >&2
  cat "$scratch/console.txt" >&2
  exit 1
fi

echo "== dpkg -r vlm-server"
"${sudo_cmd[@]}" dpkg -r vlm-server
installed=""
for path in /usr/bin/vlm-server /usr/bin/vlm-client /usr/lib/systemd/system/vlm-server.service; do
  [ ! -e "$path" ] || { echo "package-roundtrip: $path left after removal" >&2; exit 1; }
done

# ---- The client SDK's packages: libvlm-client1, libvlm-client-dev, python3-vlm ----
bash scripts/package-roundtrip-sdk.sh "$build"

echo "package round trip: ok"
