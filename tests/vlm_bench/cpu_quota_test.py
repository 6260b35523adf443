#!/usr/bin/env python3
"""Where bench/cpu_quota.py puts a server's cgroup, read from mountinfo and /proc/self/cgroup
texts, and how it reads cpu.stat; no root and no real cgroup needed."""

import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import cpu_quota  # noqa: E402

# A host that mounts every controller on cgroup v1 and an empty cgroup2 beside them; cpuacct and
# cpuset first, so that a match on a prefix of "cpu" picks the wrong one.
HYBRID_MOUNTS = """\
36 27 0:32 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755
38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime shared:11 - cgroup cgroup rw,cpuacct
39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime shared:12 - cgroup cgroup rw,cpuset
37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu
45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime shared:17 - cgroup cgroup rw,xattr,name=systemd
46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:18 - cgroup2 cgroup2 rw
"""
HYBRID_GROUPS = """\
9:name=systemd:/user.slice
3:cpuset:/
2:cpuacct:/
1:cpu:/bench
0::/user.slice
"""
V2_MOUNTS = """\
25 30 0:23 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw
31 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate
"""
COMOUNTED_MOUNTS = """\
40 36 0:36 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct
41 36 0:37 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory
"""
COMOUNTED_GROUPS = """\
5:memory:/system.slice/game.service
4:cpu,cpuacct:/system.slice/game.service
"""
# A container without a cgroup namespace: its mount shows only its own subtree.
CONTAINER_MOUNTS = """\
700 690 0:36 /docker/4f2a /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:20 - cgroup cgroup rw,cpu,cpuacct
"""
ESCAPED_MOUNTS = """\
50 36 0:50 / /mnt/cgroup\\040v1/cpu\\134x rw,relatime - cgroup bench\\040cg rw,cpu
"""
NO_CPU_MOUNTS = """\
41 36 0:37 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory
"""


class HierarchyTest(unittest.TestCase):
    # (name, mountinfo, /proc/self/cgroup, cgroup2 controllers by directory, expected:
    #  (version, directory), or the text the error must hold)
    CASES = [
        ("cgroup2 only", V2_MOUNTS, "0::/user.slice/user-0.slice/session-3.scope\n",
         {"/sys/fs/cgroup/user.slice/user-0.slice/session-3.scope": "cpuset cpu io memory pids\n"},
         (2, "/sys/fs/cgroup/user.slice/user-0.slice/session-3.scope")),
        ("cgroup2 at its root", V2_MOUNTS, "0::/\n", {"/sys/fs/cgroup": "cpu memory\n"},
         (2, "/sys/fs/cgroup")),
        ("cgroup2 without cpu", V2_MOUNTS, "0::/user.slice\n",
         {"/sys/fs/cgroup/user.slice": "cpuset io memory pids\n"}, "offers the cpu controller"),
        ("cgroup2 controllers unreadable", V2_MOUNTS, "0::/gone\n", {}, "cgroup.controllers"),
        ("hybrid, cpu on v1", HYBRID_MOUNTS, HYBRID_GROUPS, {},
         (1, "/sys/fs/cgroup/cpu/bench")),
        ("co-mounted cpu,cpuacct", COMOUNTED_MOUNTS, COMOUNTED_GROUPS, {},
         (1, "/sys/fs/cgroup/cpu,cpuacct/system.slice/game.service")),
        ("container at its mount root", CONTAINER_MOUNTS, "4:cpu,cpuacct:/docker/4f2a\n", {},
         (1, "/sys/fs/cgroup/cpu,cpuacct")),
        ("container below its mount root", CONTAINER_MOUNTS,
         "4:cpu,cpuacct:/docker/4f2a/worker\n", {}, (1, "/sys/fs/cgroup/cpu,cpuacct/worker")),
        ("container path beside the mount root", CONTAINER_MOUNTS,
         "4:cpu,cpuacct:/docker/4f2ab\n", {}, "not mounted"),
        ("octal escapes in the mount point", ESCAPED_MOUNTS, "2:cpu:/x y\n", {},
         (1, "/mnt/cgroup v1/cpu\\x/x y")),
        ("cpu hierarchy not mounted", NO_CPU_MOUNTS, "5:memory:/\n4:cpu:/\n", {}, "not mounted"),
        ("no cpu controller anywhere", NO_CPU_MOUNTS, "5:memory:/\n", {},
         "no cgroup hierarchy has the cpu controller"),
    ]

    def test_cases(self):
        for name, mountinfo, groups, controllers, expected in self.CASES:
            def read_controllers(directory):
                if directory not in controllers:
                    raise FileNotFoundError(2, "No such file or directory")
                return controllers[directory]

            with self.subTest(name):
                if isinstance(expected, tuple):
                    self.assertEqual(cpu_quota.cpu_cgroup_parent(mountinfo, groups,
                                                                 read_controllers), expected)
                else:
                    with self.assertRaises(cpu_quota.CgroupError) as raised:
                        cpu_quota.cpu_cgroup_parent(mountinfo, groups, read_controllers)
                    self.assertIn(expected, str(raised.exception))


class CpuStatTest(unittest.TestCase):
    V1 = "nr_periods 200\nnr_throttled 50\nthrottled_time 1500000000\nnr_bursts 0\nburst_time 0\n"
    V2 = ("usage_usec 912345\nuser_usec 600000\nsystem_usec 312345\nnr_periods 200\n"
          "nr_throttled 50\nthrottled_usec 1500000\nnr_bursts 0\nburst_usec 0\n")

    def test_both_versions_read_alike(self):
        expected = {"periods": 200, "throttled_periods": 50, "throttled_s": 1.5}
        for name, text in (("v1, nanoseconds", self.V1), ("cgroup2, microseconds", self.V2)):
            with self.subTest(name):
                self.assertEqual(cpu_quota.parse_cpu_stat(text), expected)

    def test_without_throttled_time(self):
        with self.assertRaises(ValueError):
            cpu_quota.parse_cpu_stat("usage_usec 10\n")

    def test_share_is_of_the_periods_between_readings(self):
        before = cpu_quota.parse_cpu_stat(self.V1)
        after = {"periods": 300, "throttled_periods": 125, "throttled_s": 3.0}
        self.assertAlmostEqual(cpu_quota.throttled_share(before, after), 0.75)
        self.assertTrue(math.isnan(cpu_quota.throttled_share(before, before)))


class QuotaTest(unittest.TestCase):
    def test_cores_to_quota(self):
        # At most the cores the script may run on, here 4.
        cores = 4
        for value, expected in ((0.6, 60000), (0.01, 1000), (1, 100000), (cores, cores * 100000)):
            with self.subTest(value):
                self.assertEqual(cpu_quota.quota_us(value, cores), expected)
        for value in (0, -1, 0.004, cores + 0.5, float("nan"), float("inf")):
            with self.subTest(value):
                with self.assertRaises(ValueError):
                    cpu_quota.quota_us(value, cores)

    def test_files_written_per_version(self):
        # A plain folder stands in for the cgroup: only the names and contents are checked.
        for version, expected in ((1, {"cpu.cfs_period_us": "100000",
                                       "cpu.cfs_quota_us": "60000"}),
                                  (2, {"cpu.max": "60000 100000"})):
            scratch = tempfile.mkdtemp()
            try:
                with self.subTest(version):
                    group = cpu_quota.Cgroup(version, os.path.join(scratch, "g"), 60000)
                    written = {name: cpu_quota.read_text(os.path.join(group.path, name))
                               for name in os.listdir(group.path)}
                    self.assertEqual(written, expected)
            finally:
                shutil.rmtree(scratch)


if __name__ == "__main__":
    unittest.main()
