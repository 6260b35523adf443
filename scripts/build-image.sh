#!/usr/bin/env bash
# Builds the server's container image from what the project ships and Debian's archive alone:
# a Debian 12 minbase root file system made by mmdebstrap, the package BUILD/vlm-server_*.deb
# installed into it by apt with its Depends and nothing else, deploy/image/config.json as the
# configuration (console-only logging), and deploy/image/image.json's entry point, user,
# working directory and ports. Writes into BUILD/image/:
#   vlm-server_VERSION_ARCH.oci.tar  the image as an OCI archive (podman load, skopeo copy)
#   rootfs.tar                       the root file system mmdebstrap made
#   files.txt                        every path of the image with its type, mode and owner
# and, where podman is installed, loads the archive as localhost/vlm-server:VERSION.
#
# The time stamps are those of the commit (SOURCE_DATE_EPOCH), so builds of one commit with
# the same package versions give the same file list. IMAGE_MIRROR names another Debian mirror
# (default: mmdebstrap's, with the suite's updates and security archives).
# Exits 3 when mmdebstrap cannot reach the archive, 1 on any other failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
suite=bookworm

shopt -s nullglob
debs=("$build"/vlm-server_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "build-image: expected one vlm-server .deb in $build, found ${#debs[@]} (make package)" >&2
  exit 1
fi
deb="$(realpath "${debs[0]}")"
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
spec=deploy/image/image.json
workdir="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["working_dir"])' \
  "$spec")"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l packaging/deb/changelog -S Timestamp)"
fi
export SOURCE_DATE_EPOCH
revision="$(git rev-parse HEAD 2>/dev/null || echo unknown)"
source="${IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || echo "vlm-server $version")}"

out="$build/image"
rm -rf "$out"
mkdir -p "$out"
image="$out/vlm-server_${version}_${arch}.oci.tar"

mirrors=()
if [ -n "${IMAGE_MIRROR:-}" ]; then
  mirrors=("$IMAGE_MIRROR")
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "== mmdebstrap --variant=minbase $suite with $(basename "$deb")"
# /usr merged the way debootstrap does it, which spares the usrmerge package and the perl it
# pulls in. Manual pages, translations and documents other than the copyright files are of no
# use in a container. The host's resolv.conf and hostname would differ between hosts; a
# runtime supplies its own.
#
# As root, mmdebstrap mounts in the caller's mount namespace, and a failed run can leave the
# package's bind mount behind: it runs in a namespace of its own, which takes every mount with
# it, and its scratch directory is kept inside the build directory.
mkdir "$out/tmp"
# apt inside the chroot finds the package at its path outside, which the mount hook leaves
# behind in the image as an empty file: a path under /tmp, which mmdebstrap empties last,
# keeps the build directory's path out of the image.
stage="$(mktemp -d /tmp/vlm-image.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
cp "$deb" "$stage/"
started=$SECONDS
if ! "${sudo_cmd[@]}" unshare --mount --propagation private -- \
    env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" TMPDIR="$(realpath "$out/tmp")" mmdebstrap \
    --variant=minbase --architectures="$arch" \
    --include="$stage/$(basename "$deb")" \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-include=/usr/share/locale/locale.alias' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' \
    --customize-hook="install -m 0644 '$PWD/deploy/image/config.json' \"\$1$workdir/config.json\"" \
    "$suite" "$out/rootfs.tar" "${mirrors[@]}" < /dev/null > "$out/mmdebstrap.log" 2>&1; then
  "${sudo_cmd[@]}" rm -rf --one-file-system "$out/tmp" "$out/rootfs.tar"
  # apt's words for an archive it cannot reach, not for one that answers with an error.
  unreachable='Could not resolve|Temporary failure resolving|Unable to connect|Could not connect'
  unreachable+='|Network is unreachable|Connection timed out|Connection failed'
  if grep -qE "$unreachable" "$out/mmdebstrap.log"; then
    grep -E '^(E|W):' "$out/mmdebstrap.log" | head -5 >&2
    echo "build-image: mmdebstrap cannot reach the Debian archive" >&2
    exit 3
  fi
  tail -30 "$out/mmdebstrap.log" >&2
  echo "build-image: mmdebstrap failed (log: $out/mmdebstrap.log)" >&2
  exit 1
fi
"${sudo_cmd[@]}" rm -rf --one-file-system "$out/tmp"
"${sudo_cmd[@]}" chown "$(id -u):$(id -g)" "$out/rootfs.tar"
echo "root file system in $((SECONDS - started)) s: $(du -m "$out/rootfs.tar" | cut -f1) MiB"

python3 scripts/oci_image.py --rootfs "$out/rootfs.tar" --spec "$spec" --version "$version" \
  --revision "$revision" --source "$source" --created "$SOURCE_DATE_EPOCH" \
  --architecture "$arch" --output "$image" --file-list "$out/files.txt"
echo "image archive: $image ($(du -m "$image" | cut -f1) MiB)"

if command -v podman >/dev/null; then
  podman load --input "$image"
  podman image inspect --format '{{.Id}} {{.RepoTags}}' "vlm-server:$version"
else
  echo "podman is not installed: load the archive with 'podman load --input $image'"
fi
