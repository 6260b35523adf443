#!/usr/bin/env python3
"""Turns a root file system tarball into a one-layer OCI image archive (what `podman load`,
`skopeo copy oci-archive:...` and registries take), with the entry point, user, working
directory, ports and labels of deploy/image/image.json. Written with the standard library
only, as the image is built where no container tool may be installed.

    oci_image.py --rootfs ROOTFS.tar --spec image.json --version V --revision R --source S
                 --created EPOCH --architecture ARCH --output IMAGE.tar --file-list FILES.txt

The layer leaves out /dev's contents (a runtime mounts its own /dev), and every time stamp is
EPOCH at the latest, so one root file system always gives the same bytes. The user is written
as its numeric uid:gid, looked up in the root file system's /etc/passwd: Kubernetes can only
check runAsNonRoot against a number. The working directory must be that user's home."""
import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"

# dpkg's architecture names where Go's (which OCI uses) differ.
ARCHITECTURES = {"i386": ("386", None), "armhf": ("arm", "v7"), "armel": ("arm", "v5"),
                 "arm64": ("arm64", "v8")}


class HashingWriter(io.RawIOBase):
    """Counts and hashes what passes through to the file below."""

    def __init__(self, target):
        self.target = target
        self.sha256 = hashlib.sha256()
        self.size = 0

    def writable(self):
        return True

    def write(self, data):
        self.target.write(data)
        self.sha256.update(data)
        self.size += len(data)
        return len(data)


def path_of(member):
    """The member's path below the root, without the "./" that mmdebstrap's tarballs carry."""
    name = member.name
    if name.startswith("./"):
        name = name[2:]
    return name.strip("/")


def in_layer(member):
    return not path_of(member).startswith("dev/")


def describe(member):
    kinds = {tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l", tarfile.LNKTYPE: "h"}
    kind = kinds.get(member.type, "f" if member.isreg() else "?")
    line = "%s %04o %d:%d %s" % (kind, member.mode & 0o7777, member.uid, member.gid,
                                 "/" + path_of(member))
    if member.issym() or member.islnk():
        line += " -> " + member.linkname
    return line


def write_layer(rootfs, layer_path, created):
    """The gzip-compressed layer; returns (diff_id, digest, size, [(path, description)],
    bytes of the regular files)."""
    files = []
    unpacked = 0
    with open(layer_path, "wb") as raw:
        compressed = HashingWriter(raw)
        # No name and a fixed time in the gzip header, so the bytes depend on the content alone.
        with gzip.GzipFile(filename="", mode="wb", fileobj=compressed, mtime=0,
                           compresslevel=6) as zipped:
            plain = HashingWriter(zipped)
            with tarfile.open(rootfs, "r:*") as source, \
                    tarfile.open(fileobj=plain, mode="w|", format=tarfile.PAX_FORMAT) as layer:
                for member in source:
                    if not in_layer(member):
                        continue
                    member.mtime = min(int(member.mtime), created)
                    member.uname = member.gname = ""
                    data = source.extractfile(member) if member.isreg() else None
                    layer.addfile(member, data)
                    files.append((path_of(member), describe(member)))
                    if member.isreg():
                        unpacked += member.size
    return ("sha256:" + plain.sha256.hexdigest(), "sha256:" + compressed.sha256.hexdigest(),
            compressed.size, files, unpacked)


def read_member(rootfs, path):
    with tarfile.open(rootfs, "r:*") as source:
        for member in source:
            if path_of(member) == path and member.isreg():
                return source.extractfile(member).read().decode()
    raise SystemExit("oci_image: no /%s in %s" % (path, rootfs))


def numeric_user(rootfs, user, working_dir):
    for line in read_member(rootfs, "etc/passwd").splitlines():
        fields = line.split(":")
        if len(fields) >= 6 and fields[0] == user:
            uid, gid, home = int(fields[2]), int(fields[3]), fields[5]
            if uid == 0:
                raise SystemExit("oci_image: the user %s is root" % user)
            if home != working_dir:
                raise SystemExit("oci_image: %s's home is %s, the working directory %s"
                                 % (user, home, working_dir))
            return "%d:%d" % (uid, gid)
    raise SystemExit("oci_image: no user %s in the root file system" % user)


def blob(directory, data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(directory, digest), "wb") as out:
        out.write(data)
    return "sha256:" + digest, len(data)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def main():
    parser = argparse.ArgumentParser()
    for option in ("rootfs", "spec", "version", "revision", "source", "architecture", "output",
                   "file-list"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--created", type=int, required=True)
    args = parser.parse_args()
    with open(args.spec) as text:
        spec = json.load(text)

    work = args.output + ".d"
    blobs = os.path.join(work, "blobs", "sha256")
    os.makedirs(blobs, exist_ok=True)
    created = datetime.datetime.fromtimestamp(args.created, datetime.timezone.utc) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")
    user = numeric_user(args.rootfs, spec["user"], spec["working_dir"])

    layer_path = os.path.join(work, "layer.tar.gz")
    diff_id, layer_digest, layer_size, files, unpacked = write_layer(args.rootfs, layer_path,
                                                                     args.created)
    os.replace(layer_path, os.path.join(blobs, layer_digest.split(":", 1)[1]))

    labels = {
        "org.opencontainers.image.title": spec["name"],
        "org.opencontainers.image.version": args.version,
        "org.opencontainers.image.revision": args.revision,
        "org.opencontainers.image.source": args.source,
        "org.opencontainers.image.created": created,
    }
    architecture, variant = ARCHITECTURES.get(args.architecture, (args.architecture, None))
    config = {
        "created": created,
        "architecture": architecture,
        "os": "linux",
        "config": {
            "User": user,
            "Entrypoint": spec["entrypoint"],
            "WorkingDir": spec["working_dir"],
            "Env": spec["env"],
            "ExposedPorts": {port: {} for port in spec["exposed_ports"]},
            "StopSignal": "SIGTERM",
            "Labels": labels,
        },
        "rootfs": {"type": "layers", "diff_ids": [diff_id]},
        "history": [{"created": created,
                     "created_by": "mmdebstrap --variant=minbase with %s %s"
                                   % (spec["name"], args.version)}],
    }
    if variant:
        config["variant"] = variant
    config_digest, config_size = blob(blobs, canonical(config))
    manifest = {
        "schemaVersion": 2,
        "mediaType": OCI_MANIFEST,
        "config": {"mediaType": OCI_CONFIG, "digest": config_digest, "size": config_size},
        "layers": [{"mediaType": OCI_LAYER, "digest": layer_digest, "size": layer_size}],
        "annotations": labels,
    }
    manifest_digest, manifest_size = blob(blobs, canonical(manifest))
    reference = "%s:%s" % (spec["name"], args.version)
    index = {
        "schemaVersion": 2,
        "manifests": [{
            "mediaType": OCI_MANIFEST, "digest": manifest_digest, "size": manifest_size,
            # The tag for skopeo's oci-archive:FILE:TAG, the full name for podman and docker.
            "annotations": {"org.opencontainers.image.ref.name": args.version,
                            "io.containerd.image.name": reference},
        }],
    }
    with open(os.path.join(work, "index.json"), "wb") as out:
        out.write(canonical(index))
    with open(os.path.join(work, "oci-layout"), "wb") as out:
        out.write(canonical({"imageLayoutVersion": "1.0.0"}))

    with tarfile.open(args.output, "w", format=tarfile.PAX_FORMAT) as archive:
        for name in ["oci-layout", "index.json", "blobs", "blobs/sha256"] + \
                sorted("blobs/sha256/" + b for b in os.listdir(blobs)):
            info = archive.gettarinfo(os.path.join(work, name), arcname=name)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = args.created
            info.mode = 0o755 if info.isdir() else 0o644
            if info.isdir():
                archive.addfile(info)
            else:
                with open(os.path.join(work, name), "rb") as data:
                    archive.addfile(info, data)
    for name in os.listdir(blobs):
        os.remove(os.path.join(blobs, name))
    for name in ("index.json", "oci-layout"):
        os.remove(os.path.join(work, name))
    os.removedirs(blobs)

    with open(args.file_list, "w") as out:
        out.write("".join(line + "\n" for _, line in sorted(files)))
    regular = sum(1 for _, line in files if line.startswith("f "))
    print("image %s: %d entries (%d regular files), %.1f MiB unpacked, layer %.1f MiB "
          "compressed, user %s, manifest %s"
          % (reference, len(files), regular, unpacked / 2 ** 20, layer_size / 2 ** 20, user,
             manifest_digest))


if __name__ == "__main__":
    sys.exit(main())
