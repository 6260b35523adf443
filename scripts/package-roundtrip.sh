#!/usr/bin/env bash
# Installs the build tree BUILD (default build) under a scratch prefix and checks the files; then
# checks the .deb that `make package` built there with lintian, installs it as the quick start
# does (apt, which pulls in its Depends), checks what it installed (the version, the port
# reservation, a start in a scratch directory answering a status query on a free loopback
# port), removes it (the user and /var/lib/vlm-server stay) and purges it (both go).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

shopt -s nullglob
debs=("$build"/vlm-server_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package-roundtrip: expected one vlm-server .deb in $build, found ${#debs[@]}" >&2
  exit 1
fi
deb="$(realpath "${debs[0]}")"
version="$(dpkg-deb -f "$deb" Version)"

fail() {
  echo "package-roundtrip: $*" >&2
  exit 1
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# Purging removes /var/lib/vlm-server: never on a machine where it belongs to someone.
if dpkg-query -W -f='${Status}' vlm-server 2>/dev/null | grep -q 'install ok installed'; then
  fail "vlm-server is installed on this machine; the round trip would purge it"
fi
if [ -e /var/lib/vlm-server ] && ! dpkg-query -W vlm-server >/dev/null 2>&1; then
  fail "/var/lib/vlm-server exists but belongs to no package; the round trip would purge it"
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
    "${sudo_cmd[@]}" dpkg --purge vlm-server >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== cmake --install $build --prefix $scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for path in bin/vlm-server bin/vlm-client share/vlm-server/config.example.json \
            lib/systemd/system/vlm-server.service etc/logrotate.d/vlm-server \
            lib/sysctl.d/vlm-server.conf share/man/man1/vlm-server.1.gz \
            share/man/man1/vlm-client.1.gz; do
  [ -e "$scratch/prefix/$path" ] || fail "$path not installed"
done
grep -qx "ExecStart=$scratch/prefix/bin/vlm-server -C /var/lib/vlm-server" \
  "$scratch/prefix/lib/systemd/system/vlm-server.service" ||
  fail "the unit does not name the installed program"

# ---- the package's own checks: lintian, changelog, unit ----
echo "== lintian $deb"
# No overrides are shipped; one that is added needs a comment line above it saying why.
lint_status=0
lint="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)" || lint_status=$?
grep -v 'running with root privileges' <<<"$lint" || true
[ "$lint_status" -eq 0 ] || fail "lintian found errors or warnings"
overrides="$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/lintian/overrides/vlm-server \
  2>/dev/null || true)"
if [ -n "$overrides" ]; then
  awk '/^#/ { why = 1; next } NF && !why { bad = 1; print "unjustified override: " $0 } { why = 0 }
       END { exit bad }' <<<"$overrides" >&2 || fail "every lintian override needs its reason"
fi

dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/vlm-server/changelog.gz |
  gzip -dc > "$scratch/changelog"
changelog_version="$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)"
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's latest entry is $changelog_version, the package is $version"

# Unknown keys or sections are only warnings to systemd: any output is a fault.
verify="$(MANPATH="$scratch/prefix/share/man" \
  systemd-analyze verify "$scratch/prefix/lib/systemd/system/vlm-server.service" 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# ---- end of the package's own checks ----

# ---- install as the quick start does, and the port reservation ----
# In a network namespace of its own, so that the reservation the postinst applies stays out of
# this machine's settings. A port reserved there beforehand must be kept: the reservation is
# added to what the namespace holds, not put in its place.
echo "== apt-get install $deb"
reserved="$("${sudo_cmd[@]}" unshare --net sh -c '
  echo 40000-40009 > /proc/sys/net/ipv4/ip_local_reserved_ports
  apt-get install -y -q --no-install-recommends "$1" >&2 || exit 1
  cat /proc/sys/net/ipv4/ip_local_reserved_ports' sh "$deb")" || fail "apt-get install failed"
installed=yes
echo "reserved ports after the install: $reserved"
[ "$reserved" = "39390,40000-40009" ] ||
  fail "reserved ports are '$reserved', not 39390 added to 40000-40009"
# ---- end of the install ----

for path in /usr/bin/vlm-server /usr/bin/vlm-client /usr/share/vlm-server/config.example.json \
            /usr/lib/systemd/system/vlm-server.service /etc/logrotate.d/vlm-server \
            /usr/lib/sysctl.d/vlm-server.conf; do
  [ -e "$path" ] || fail "$path not installed"
done
getent passwd vlm-server >/dev/null || fail "no user vlm-server"
[ -d /var/lib/vlm-server ] || fail "no /var/lib/vlm-server"
man -w vlm-server >/dev/null || fail "man finds no page for vlm-server"

echo "== vlm-server --version"
got="$(/usr/bin/vlm-server --version)"
if [ "$got" != "VLM Server $version" ]; then
  fail "--version printed '$got', not 'VLM Server $version'"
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
  cat "$scratch/console.txt" >&2
  fail "no status from the installed server"
fi
echo "$status"
case "$status" in
  *'"name":"package check"'*) ;;
  *) fail "the status record does not name the configured server" ;;
esac
ls "$scratch/log"/log_*.txt >/dev/null

kill "$server_pid"
stopped=0
wait "$server_pid" || stopped=$?
server_pid=""
if [ "$stopped" -ne 0 ]; then
  cat "$scratch/console.txt" >&2
  fail "the server exited with $stopped after SIGTERM"
fi

echo "== dpkg -r vlm-server"
"${sudo_cmd[@]}" dpkg -r vlm-server
for path in /usr/bin/vlm-server /usr/bin/vlm-client /usr/lib/systemd/system/vlm-server.service \
            /usr/lib/sysctl.d/vlm-server.conf; do
  [ ! -e "$path" ] || fail "$path left after removal"
done

# ---- purge ----
# Removal keeps the user and the working directory with its logs; purge takes both.
getent passwd vlm-server >/dev/null || fail "removal took the user vlm-server"
[ -d /var/lib/vlm-server ] || fail "removal took /var/lib/vlm-server"
"${sudo_cmd[@]}" touch /var/lib/vlm-server/config.json
echo "== dpkg --purge vlm-server"
"${sudo_cmd[@]}" dpkg --purge vlm-server
installed=""
! getent passwd vlm-server >/dev/null || fail "the user vlm-server is left after purge"
! getent group vlm-server >/dev/null || fail "the group vlm-server is left after purge"
[ ! -e /var/lib/vlm-server ] || fail "/var/lib/vlm-server is left after purge"
[ ! -e /etc/logrotate.d/vlm-server ] || fail "/etc/logrotate.d/vlm-server is left after purge"
# ---- end of purge ----

# ---- The client SDK's packages: libvlm-client1, libvlm-client-dev, python3-vlm ----
bash scripts/package-roundtrip-sdk.sh "$build"

echo "package round trip: ok"
