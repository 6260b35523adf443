"""A CPU limit for a server under test, as a fleet's container limit sets it: a cgroup of its
own with a CFS quota of CORES cores per 100 ms period. The cgroup is made under the one this
script runs in, on whichever hierarchy has the cpu controller (cgroup v1's cpu mount, else
cgroup2), and removed when its process has ended. The parsing is free of the file system so
that it can be tested on text."""

import errno
import itertools
import os
import re
import time

PERIOD_US = 100000
# The kernel refuses a quota under 1 ms per period.
MIN_QUOTA_US = 1000
REMOVE_ATTEMPTS = 50


class CgroupError(RuntimeError):
    """No cpu cgroup can be made here; the message says why, in one line."""


def unescape_mount_field(text):
    """A path field of /proc/self/mountinfo with its octal escapes (\\040 for a space) undone."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def parse_mountinfo(text):
    """The cgroup mounts of a mountinfo text: (version, root, mount point, controllers), with
    version 1 or 2 and controllers the v1 mount's set (empty for cgroup2)."""
    mounts = []
    for line in text.splitlines():
        fields = line.split(" ")
        # The optional fields between the mount options and the "-" vary in number.
        if "-" not in fields[6:]:
            continue
        separator = fields.index("-", 6)
        if len(fields) < separator + 4:
            continue
        fstype, super_options = fields[separator + 1], fields[separator + 3]
        root, mount_point = unescape_mount_field(fields[3]), unescape_mount_field(fields[4])
        if fstype == "cgroup2":
            mounts.append((2, root, mount_point, frozenset()))
        elif fstype == "cgroup":
            mounts.append((1, root, mount_point, frozenset(super_options.split(","))))
    return mounts


def parse_proc_cgroup(text):
    """/proc/self/cgroup as (v1, v2): v1 a list of (controllers, path) with controllers a
    frozenset, v2 the cgroup2 path or None."""
    v1, v2 = [], None
    for line in text.splitlines():
        hierarchy, sep1, rest = line.partition(":")
        controllers, sep2, path = rest.partition(":")
        if not (sep1 and sep2 and hierarchy.isdigit()):
            continue
        if hierarchy == "0" and not controllers:
            v2 = path
        else:
            v1.append((frozenset(controllers.split(",")), path))
    return v1, v2


def directory_under(mounts, path):
    """The directory of cgroup path in the mount whose root holds it (the deepest such root,
    as a container's mount shows only its own subtree); None when no mount holds it."""
    best = None
    for root, mount_point in mounts:
        prefix = root.rstrip("/")
        if path != prefix and not path.startswith(prefix + "/"):
            continue
        if best is None or len(prefix) > len(best[0]):
            best = (prefix, mount_point)
    if best is None:
        return None
    rest = path[len(best[0]):].strip("/")
    return os.path.join(best[1], rest) if rest else best[1]


def cpu_cgroup_parent(mountinfo, proc_cgroup, read_controllers):
    """(version, directory): where this process's cpu cgroup is, on the hierarchy that has the
    cpu controller. read_controllers(directory) gives a cgroup2 directory's cgroup.controllers
    text. Raises CgroupError when no hierarchy has it."""
    mounts = parse_mountinfo(mountinfo)
    v1_groups, path = parse_proc_cgroup(proc_cgroup)
    # A controller sits on one hierarchy at a time: on v1 when any v1 hierarchy has it.
    for controllers, v1_path in v1_groups:
        if "cpu" not in controllers:
            continue
        directory = directory_under([(root, point) for version, root, point, names in mounts
                                     if version == 1 and "cpu" in names], v1_path)
        if directory is None:
            raise CgroupError("the cpu controller's cgroup v1 hierarchy (%s) is not mounted "
                              "where this process's group %s is visible" % (
                                  ",".join(sorted(controllers)), v1_path))
        return 1, directory
    if path is None:
        raise CgroupError("no cgroup hierarchy has the cpu controller")
    directory = directory_under([(root, point) for version, root, point, _ in mounts
                                 if version == 2], path)
    if directory is None:
        raise CgroupError("cgroup2 is not mounted where this process's group %s is visible"
                          % path)
    try:
        available = read_controllers(directory).split()
    except OSError as error:
        raise CgroupError("cannot read %s/cgroup.controllers: %s" % (directory, error.strerror))
    if "cpu" not in available:
        raise CgroupError("neither cgroup v1 nor cgroup2 (%s) offers the cpu controller here"
                          % directory)
    return 2, directory


def parse_cpu_stat(text):
    """cpu.stat as {"periods", "throttled_periods", "throttled_s"}: v1 counts the throttled
    time in ns, cgroup2 in us."""
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if value.strip().isdigit():
            values[key] = int(value)
    if "throttled_usec" in values:
        throttled_s = values["throttled_usec"] / 1e6
    elif "throttled_time" in values:
        throttled_s = values["throttled_time"] / 1e9
    else:
        raise ValueError("cpu.stat without a throttled time: %r" % text)
    return {"periods": values.get("nr_periods", 0),
            "throttled_periods": values.get("nr_throttled", 0), "throttled_s": throttled_s}


def throttled_share(before, after):
    """The share of the periods between two cpu.stat readings in which the group ran out of
    quota; nan when it never ran."""
    periods = after["periods"] - before["periods"]
    if periods <= 0:
        return float("nan")
    return (after["throttled_periods"] - before["throttled_periods"]) / periods


def quota_us(cores, most):
    """The quota per period of cores; ValueError outside (0, most] (the cores the script may
    run on) or under the kernel's minimum."""
    if not 0 < cores <= most:
        raise ValueError("%g cores is outside (0, %d], the cores this script may run on"
                         % (cores, most))
    quota = int(round(cores * PERIOD_US))
    if quota < MIN_QUOTA_US:
        raise ValueError("%g cores is under the kernel's minimum of %g" % (
            cores, MIN_QUOTA_US / PERIOD_US))
    return quota


def read_text(path):
    with open(path) as file:
        return file.read()


def write_text(path, text):
    with open(path, "w") as file:
        file.write(text)


class Cgroup:
    """One child cgroup with the quota written; join() runs in the child process before exec."""

    def __init__(self, version, path, quota):
        self.version = version
        self.path = path
        os.mkdir(path)
        try:
            if version == 2:
                write_text(os.path.join(path, "cpu.max"), "%d %d" % (quota, PERIOD_US))
            else:
                write_text(os.path.join(path, "cpu.cfs_period_us"), str(PERIOD_US))
                write_text(os.path.join(path, "cpu.cfs_quota_us"), str(quota))
        except OSError:
            self.remove()
            raise

    def join(self):
        """Moves the calling process into the group (between fork and exec)."""
        write_text(os.path.join(self.path, "cgroup.procs"), str(os.getpid()))

    def stat(self):
        return parse_cpu_stat(read_text(os.path.join(self.path, "cpu.stat")))

    def remove(self):
        """rmdir once the group is empty; the kernel may report it busy for a moment after
        its last process was reaped."""
        for attempt in range(REMOVE_ATTEMPTS):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError as error:
                if error.errno != errno.EBUSY or attempt == REMOVE_ATTEMPTS - 1:
                    raise
                time.sleep(0.02)


class CpuQuota:
    """Makes the cgroups of one script run, each vlm-bench-<pid>-<n> beside the others."""

    def __init__(self, cores, most):
        self.cores = cores
        self.quota = quota_us(cores, most)
        if os.geteuid() != 0:
            raise CgroupError("making a cpu cgroup needs root")
        try:
            self.version, self.parent = cpu_cgroup_parent(
                read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"),
                lambda directory: read_text(os.path.join(directory, "cgroup.controllers")))
        except OSError as error:
            raise CgroupError("cannot read this process's cgroups: %s" % error)
        self.names = ("vlm-bench-%d-%d" % (os.getpid(), n) for n in itertools.count())
        if self.version == 2:
            self.delegate_cpu()
        # A group made and removed now, so that a fault shows before any measurement.
        self.create().remove()

    def delegate_cpu(self):
        control = os.path.join(self.parent, "cgroup.subtree_control")
        try:
            if "cpu" in read_text(control).split():
                return
            write_text(control, "+cpu")
        except OSError as error:
            why = (" (a cgroup2 group that holds processes cannot give controllers to its "
                   "children)" if error.errno == errno.EBUSY else "")
            raise CgroupError("cannot enable +cpu in %s: %s%s" % (control, error.strerror, why))

    def describe(self):
        return "cpu quota %g cores per server (%d us per %d us, cgroup v%d under %s)" % (
            self.cores, self.quota, PERIOD_US, self.version, self.parent)

    def create(self):
        path = os.path.join(self.parent, next(self.names))
        try:
            return Cgroup(self.version, path, self.quota)
        except OSError as error:
            raise CgroupError("cannot make the cpu cgroup %s: %s" % (
                error.filename or path, error.strerror))
