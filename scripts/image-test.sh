#!/usr/bin/env bash
# Builds the image (scripts/build-image.sh) and tries it without a container runtime: checks the
# archive's digests and its configuration (numeric non-root user, working directory, entry
# point, ports, labels), checks that the root file system holds no compiler and no development
# package, then unpacks it and runs its entry point under chroot as the image's user, in its
# working directory, with /dev and /proc mounted as a runtime would and a config.json put in
# place as the fleet's ConfigMap is. A client logs in, a message is relayed to a second one, the
# status record is read, and SIGTERM must end the server with 0 and logs on the console only.
# Last, a second build of the same commit must give the same file list.
# Skips, with a line saying so, only where mmdebstrap cannot reach the Debian archive.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
client="$(realpath "$build/vlm-client")"

fail() {
  echo "image-test: $*" >&2
  exit 1
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

built=0
bash scripts/build-image.sh "$build" || built=$?
if [ "$built" -eq 3 ]; then
  echo "image-test: SKIPPED: mmdebstrap cannot reach the Debian archive from this machine"
  exit 0
fi
[ "$built" -eq 0 ] || fail "the image was not built"

shopt -s nullglob
images=("$build"/image/vlm-server_*.oci.tar)
[ ${#images[@]} -eq 1 ] || fail "expected one image archive in $build/image"
image="${images[0]}"
debs=("$build"/vlm-server_*.deb)
version="$(dpkg-deb -f "${debs[0]}" Version)"

scratch="$(mktemp -d)"
server_pid=""
watcher_pid=""
cleanup() {
  for pid in "$watcher_pid" "$server_pid"; do
    if [ -n "$pid" ]; then
      "${sudo_cmd[@]}" kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  # The mounts live in the server's own mount namespace and went with it; never follow one.
  if grep -qF " $scratch/" /proc/self/mountinfo; then
    echo "image-test: something is still mounted under $scratch; left in place" >&2
  else
    "${sudo_cmd[@]}" rm -rf --one-file-system "$scratch"
  fi
}
trap cleanup EXIT

echo "== the archive $image"
mkdir "$scratch/oci"
tar -xf "$image" -C "$scratch/oci"
# Every blob is what its digest says; the configuration's fields as shell assignments.
python3 - "$scratch/oci" "$version" > "$scratch/config.sh" <<'EOF'
import gzip, hashlib, json, os, shlex, sys
oci, version = sys.argv[1], sys.argv[2]

def blob(digest):
    path = os.path.join(oci, "blobs", *digest.split(":", 1))
    data = open(path, "rb").read()
    if "sha256:" + hashlib.sha256(data).hexdigest() != digest:
        sys.exit("blob %s does not match its digest" % digest)
    return data

index = json.load(open(os.path.join(oci, "index.json")))
entry = index["manifests"][0]
if entry["annotations"]["io.containerd.image.name"] != "vlm-server:" + version:
    sys.exit("the index names %s" % entry["annotations"])
manifest = json.loads(blob(entry["digest"]))
config = json.loads(blob(manifest["config"]["digest"]))
(layer,) = manifest["layers"]
diff_id = "sha256:" + hashlib.sha256(gzip.decompress(blob(layer["digest"]))).hexdigest()
if config["rootfs"]["diff_ids"] != [diff_id]:
    sys.exit("the layer does not match the configuration's diff_id")
run = config["config"]
uid, _, gid = run["User"].partition(":")
if not (uid.isdigit() and gid.isdigit()) or uid == "0":
    sys.exit("User %r is not a numeric user other than root" % run["User"])
labels = run["Labels"]
if labels.get("org.opencontainers.image.version") != version:
    sys.exit("the version label is %r" % labels.get("org.opencontainers.image.version"))
if not labels.get("org.opencontainers.image.source"):
    sys.exit("no source label")
for port in ("39390/tcp", "39390/udp"):
    if port not in run["ExposedPorts"]:
        sys.exit("%s is not exposed" % port)
print("layer=%s" % shlex.quote(layer["digest"].split(":", 1)[1]))
print("userspec=%s" % shlex.quote(run["User"]))
print("uid=%s" % uid)
print("workdir=%s" % shlex.quote(run["WorkingDir"]))
print("entrypoint=(%s)" % " ".join(shlex.quote(a) for a in run["Entrypoint"] + run.get("Cmd", [])))
print("environment=(%s)" % " ".join(shlex.quote(e) for e in run["Env"]))
print("revision=%s" % shlex.quote(labels["org.opencontainers.image.revision"]))
EOF
. "$scratch/config.sh"
echo "user $userspec, working directory $workdir, entry point ${entrypoint[*]}"
if head="$(git rev-parse HEAD 2>/dev/null)"; then
  [ "$revision" = "$head" ] || fail "the revision label is $revision, the commit $head"
fi

root="$scratch/root"
mkdir "$root"
"${sudo_cmd[@]}" tar -xzf "$scratch/oci/blobs/sha256/$layer" -C "$root" --numeric-owner
echo "unpacked: $(find "$root" | wc -l) entries, $(du -sm "$root" | cut -f1) MiB"

echo "== what the root file system holds"
grep -q "^vlm-server:x:$uid:" "$root/etc/passwd" || fail "uid $uid is not the user vlm-server"
for tool in cc c++ gcc g++ cpp clang ld as make cmake; do
  [ ! -e "$root/usr/bin/$tool" ] || fail "/usr/bin/$tool is in the image"
done
packages="$(awk '/^Package:/ { name = $2 } /^Status: install ok installed/ { print name }' \
  "$root/var/lib/dpkg/status")"
echo "$(wc -l <<<"$packages") packages installed"
! grep -E -- '-dev$|^build-essential$|^gcc-[0-9]+$|^binutils' <<<"$packages" ||
  fail "development packages are in the image"
installed="$(awk '/^Package: vlm-server$/ { p = 1 } p && /^Version:/ { print $2; exit }' \
  "$root/var/lib/dpkg/status")"
[ "$installed" = "$version" ] || fail "vlm-server $installed is installed, not $version"
cmp -s deploy/image/config.json "$root$workdir/config.json" ||
  fail "the image's config.json is not deploy/image/config.json"
[ ! -e "$root/dev/null" ] || fail "the layer carries device nodes"
# Another checkout's image would differ in those paths.
! grep -F " $PWD/" "$build/image/files.txt" || fail "the image holds paths of this checkout"

# As the fleet's ConfigMap would be mounted over it, on a free loopback port.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')"
printf '{"port": %s, "server_name": "image check", "log_directory": ""}\n' "$port" |
  "${sudo_cmd[@]}" tee "$root$workdir/config.json" >/dev/null

echo "== the entry point under chroot, as $userspec in $workdir, port $port"
# unshare, sh, chroot and env each exec the next, so $! is the server's process id.
"${sudo_cmd[@]}" unshare --mount --propagation private -- sh -c '
  root=$1 userspec=$2 workdir=$3
  shift 3
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  exec chroot --userspec="$userspec" "$root" /usr/bin/env -i --chdir="$workdir" "$@"' \
  sh "$root" "$userspec" "$workdir" "${environment[@]}" "${entrypoint[@]}" \
  > "$scratch/console.txt" 2>&1 &
server_pid=$!

answered=""
for _ in $(seq 1 50); do
  if "$client" status --timeout 200 "127.0.0.1:$port" >/dev/null 2>&1; then
    answered=yes
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
done
if [ -z "$answered" ]; then
  cat "$scratch/console.txt" >&2
  fail "the server in the image gave no status"
fi
grep -q "^Uid:[[:space:]]*$uid[[:space:]]" "/proc/$server_pid/status" ||
  fail "the server does not run as uid $uid"

# Waits up to 10 s for TEXT in FILE.
wait_for() {
  for _ in $(seq 1 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

echo "== a watcher, a message relayed to it, and the status record"
"$client" watch "127.0.0.1:$port" --name watcher > "$scratch/watch.txt" 2>&1 &
watcher_pid=$!
wait_for "$scratch/watch.txt" '"event":"revision"' || fail "the watcher did not log in and join"
"$client" send "127.0.0.1:$port" --name sender --json '{"text": "relayed through the image"}' ||
  fail "vlm-client send failed"
wait_for "$scratch/watch.txt" '"message":{"text":"relayed through the image"}' ||
  fail "the message did not reach the watcher: $(cat "$scratch/watch.txt")"
status="$("$client" status --json "127.0.0.1:$port")"
echo "$status"
case "$status" in
  *'"name":"image check"'*'"version":"'"$version"'"'*'"players":'[1-9]*) ;;
  *) fail "the status record is not the configured server's with the watcher in it" ;;
esac
kill -INT "$watcher_pid"
wait "$watcher_pid" || true
watcher_pid=""

"${sudo_cmd[@]}" kill -TERM "$server_pid"
stopped=0
wait "$server_pid" || stopped=$?
server_pid=""
cat "$scratch/console.txt"
[ "$stopped" -eq 0 ] || fail "the server exited with $stopped after SIGTERM"
grep -q 'INFO: SIGTERM: stop server' "$scratch/console.txt" || fail "no stop line on the console"

# Console-only logging needs a server that knows log_directory; an older one ignores the key.
if grep -q 'Unknown key "log_directory"' "$scratch/console.txt"; then
  echo "image-test: NOTE: this server does not know log_directory yet; it logged to files too"
  ! grep 'WARNING: ' "$scratch/console.txt" | grep -vq 'Unknown key "log_directory"' ||
    fail "the server warned about its configuration"
else
  ! grep -q 'WARNING: ' "$scratch/console.txt" || fail "the server warned about its configuration"
  [ ! -e "$root$workdir/log" ] || fail "the server wrote log files in the image"
fi
size="$(du -m "$image" | cut -f1)"
entries="$(wc -l < "$build/image/files.txt")"

echo "== a second build of the same commit"
cp "$build/image/files.txt" "$scratch/files-first.txt"
bash scripts/build-image.sh "$build" >/dev/null || fail "the second build failed"
diff -u "$scratch/files-first.txt" "$build/image/files.txt" ||
  fail "two builds of one commit gave different file lists"
echo "image test: ok (${size} MiB archive, $entries entries, the same file list twice)"
