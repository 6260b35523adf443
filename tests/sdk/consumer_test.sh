#!/usr/bin/env bash
# A game's build against the SDK installed under a scratch prefix: the CMake package
# (find_package(VlmClient), shared and static) and pkg-config (vlm-client, vlm-client-static),
# each program then run against vlm-server on a free loopback port.
#   consumer_test.sh BUILD_DIR [PREFIX]
# Without PREFIX, BUILD_DIR's SDK components are installed into a scratch one first; with it
# (the installed Debian packages: /usr), that prefix is used as it is.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "consumer_test: $*" >&2; exit 1; }
# shellcheck source=server_helpers.sh
source "$source_dir/tests/sdk/server_helpers.sh"

if [ $# -ge 2 ]; then
  prefix="$2"
else
  prefix="$scratch/prefix"
  for component in client_runtime client_dev; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
  done
fi
multiarch="$(gcc -print-multiarch)"
libdir="$prefix/lib/$multiarch"
for path in include/vlm/client.h include/vlm/client.hpp "lib/$multiarch/libvlm-client.so.1" \
            "lib/$multiarch/libvlm-client.so" "lib/$multiarch/libvlm-client.a" \
            "lib/$multiarch/cmake/VlmClient/VlmClientConfig.cmake" \
            "lib/$multiarch/pkgconfig/vlm-client.pc"; do
  [ -e "$prefix/$path" ] || fail "$path is not installed under $prefix"
done

echo "== find_package(VlmClient) against $prefix"
cmake -S "$source_dir/tests/sdk/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/cmake" >/dev/null
echo "== pkg-config vlm-client and vlm-client-static"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # the flags are words
cc -o "$scratch/pc_shared" "$source_dir/tests/sdk/consumer/consumer.c" \
  $(pkg-config --cflags --libs vlm-client)
# shellcheck disable=SC2046
cc -o "$scratch/pc_static" "$source_dir/tests/sdk/consumer/consumer.c" \
  $(pkg-config --cflags --libs vlm-client-static)
for static in "$scratch/cmake/consumer_static" "$scratch/pc_static"; do
  if ldd "$static" | grep -q libvlm-client; then fail "$static loads the shared library"; fi
done

mkdir "$scratch/server"
start_server "$build/vlm-server" "$scratch/server" "$(free_port)" 100000000 200000000 ||
  fail "no server"
port="$server_port"

for program in "$scratch/cmake/consumer_shared" "$scratch/cmake/consumer_static" \
               "$scratch/pc_shared" "$scratch/pc_static"; do
  echo "== $(basename "$program")"
  LD_LIBRARY_PATH="$libdir" "$program" 127.0.0.1 "$port" || fail "$program failed"
done
echo "consumer test: ok"
