#!/usr/bin/env bash
# The client SDK's packages, as a game developer uses them: checks libvlm-client1,
# libvlm-client-dev and python3-vlm from BUILD (default build) with lintian, installs them with
# apt, builds the C example from the installed files with find_package and with pkg-config,
# runs it against BUILD's vlm-server on a free loopback port and watches it move with the
# installed Python binding, builds the out-of-tree consumer against /usr, then purges them.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"

shopt -s nullglob
debs=()
for name in libvlm-client1 libvlm-client-dev python3-vlm; do
  found=("$build/${name}"_*.deb)
  if [ ${#found[@]} -ne 1 ]; then
    echo "package-roundtrip-sdk: expected one $name .deb in $build, found ${#found[@]}" >&2
    exit 1
  fi
  debs+=("${found[0]}")
done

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
    "${sudo_cmd[@]}" dpkg -P python3-vlm libvlm-client-dev libvlm-client1 >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package-roundtrip-sdk: $*" >&2; exit 1; }
# The installed module, not the source tree's.
unset PYTHONPATH VLM_CLIENT_LIBRARY

for deb in "${debs[@]}"; do
  echo "== lintian ${deb##*/}"
  lint_status=0
  lint="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)" || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint" || true
  [ "$lint_status" -eq 0 ] || fail "lintian found errors or warnings in ${deb##*/}"
  package="$(dpkg-deb -f "$deb" Package)"
  overrides="$(dpkg-deb --fsys-tarfile "$deb" |
    tar -xOf - "./usr/share/lintian/overrides/$package" 2>/dev/null || true)"
  if [ -n "$overrides" ]; then
    awk '/^#/ { why = 1; next } NF && !why { bad = 1; print "unjustified override: " $0 } { why = 0 }
         END { exit bad }' <<<"$overrides" >&2 ||
      fail "every lintian override of $package needs its reason"
  fi
done

echo "== apt-get install ${debs[*]##*/}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${debs[@]}" >/dev/null
installed=yes
multiarch="$(gcc -print-multiarch)"
for path in "/usr/lib/$multiarch/libvlm-client.so.1" /usr/include/vlm/client.h \
            /usr/lib/python3/dist-packages/vlm/__init__.py \
            /usr/share/doc/libvlm-client-dev/client-sdk.md; do
  [ -e "$path" ] || fail "$path not installed"
done
echo "libvlm-client $(pkg-config --modversion vlm-client), python3 vlm" \
  "$(/usr/bin/python3 -c 'import vlm; print(".".join(map(str, vlm.library_version())))')"

echo "== the examples from /usr/share/doc/libvlm-client-dev/examples, with find_package"
cmake -S /usr/share/doc/libvlm-client-dev/examples -B "$scratch/examples" >/dev/null
cmake --build "$scratch/examples" >/dev/null
echo "== circle_bot.c with pkg-config"
# shellcheck disable=SC2046 # the flags are words
cc -o "$scratch/circle_bot_pc" /usr/share/doc/libvlm-client-dev/examples/c/circle_bot.c \
  $(pkg-config --cflags --libs vlm-client) -lm
loaded="$(ldd "$scratch/circle_bot_pc" | sed -n 's/.*libvlm-client.so.1 => \([^ ]*\) .*/\1/p')"
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "/usr/lib/$multiarch/libvlm-client.so.1")" ] ||
  fail "the pkg-config build does not load the installed library (${loaded:-none})"

# shellcheck source=../tests/sdk/server_helpers.sh
source tests/sdk/server_helpers.sh
mkdir "$scratch/server"
start_server "$build/vlm-server" "$scratch/server" "$(free_port)" 2000 4000 || fail "no server"
port="$server_port"

for bot in "$scratch/examples/circle_bot" "$scratch/circle_bot_pc"; do
  name="bot$RANDOM"
  echo "== $bot as $name on port $port"
  "$bot" -n "$name" -l 2000 -t 8 127.0.0.1 "$port" > "$scratch/bot.txt" 2>&1 &
  bot_pid=$!
  watched=0
  /usr/bin/python3 tests/sdk/watch_bot.py 127.0.0.1 "$port" "$name" || watched=$?
  bot_status=0
  wait "$bot_pid" || bot_status=$?
  [ "$watched" -eq 0 ] || fail "$name was not seen moving: $(cat "$scratch/bot.txt")"
  [ "$bot_status" -eq 0 ] || fail "$bot exited with $bot_status: $(cat "$scratch/bot.txt")"
done

echo "== the consumer against /usr"
bash tests/sdk/consumer_test.sh "$build" /usr

echo "== dpkg -P python3-vlm libvlm-client-dev libvlm-client1"
"${sudo_cmd[@]}" dpkg -P python3-vlm libvlm-client-dev libvlm-client1 >/dev/null
installed=""
for path in "/usr/lib/$multiarch/libvlm-client.so.1" /usr/include/vlm \
            /usr/lib/python3/dist-packages/vlm "/usr/lib/$multiarch/cmake/VlmClient"; do
  [ ! -e "$path" ] || fail "$path left after removal"
done
echo "client SDK packages: ok"
