#!/usr/bin/env python3
"""The cores bench/compare-redis, bench/server-figures and bench/write-order choose when they
are not told: the server on the last core the script may run on, the generator on the others
it may run on. They follow the affinity the script was started with (taskset), not the
machine's core count; no server is started."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import unittest
from unittest import mock

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH)
import bench_servers  # noqa: E402

SCRIPTS = ["compare-redis", "server-figures", "write-order"]


def load_script(name):
    """A bench script (a file without .py) as a module, without running its main()."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"),
                                                  os.path.join(BENCH, name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def parse(script, arguments, affinity):
    """The script's options for arguments, as if it had been started on the cores affinity."""
    with mock.patch.object(os, "sched_getaffinity", return_value=set(affinity)), \
            mock.patch.object(sys, "argv", [script] + arguments):
        return load_script(script).parse_arguments()


class DefaultCpusTest(unittest.TestCase):
    # (affinity, arguments, server core, generator's taskset list)
    CASES = [
        ({0, 6}, [], 6, "0"),
        ({3, 4, 5, 9}, [], 9, "3-5"),
        ({2, 7, 8, 9, 11}, ["--server-cpu", "8"], 8, "2,7,9,11"),
        ({0, 1}, ["--generator-cpus", "5"], 1, "5"),
        # A server core outside the affinity leaves every allowed core to the generator.
        ({4, 5}, ["--server-cpu", "12"], 12, "4-5"),
    ]

    def test_every_script(self):
        for script in SCRIPTS:
            for affinity, arguments, server, generator in self.CASES:
                with self.subTest(script=script, affinity=affinity, arguments=arguments):
                    options = parse(script, arguments, affinity)
                    self.assertEqual(options.server_cpu, server)
                    self.assertEqual(options.generator_cpus, generator)

    def test_storm_leaves_the_server_cores_out(self):
        # (affinity, arguments, the storm server's cores, generator's list)
        for affinity, arguments, server, generator in [
                ({6, 7, 8}, ["--storm"], "8", "6-7"),
                (range(6), ["--storm", "--server-cpus", "2-4"], "2-4", "0-1,5")]:
            with self.subTest(affinity=affinity, arguments=arguments):
                options = parse("server-figures", arguments, affinity)
                self.assertEqual(options.server_cpus, server)
                self.assertEqual(options.generator_cpus, generator)

    def test_no_core_left_for_the_generator_is_refused(self):
        for script in SCRIPTS:
            with self.subTest(script=script), mock.patch("sys.stderr") as stderr:
                with self.assertRaises(SystemExit) as stop:
                    parse(script, [], {5})
                self.assertEqual(stop.exception.code, 2)
                written = "".join(call.args[0] for call in stderr.write.call_args_list)
                self.assertIn("no core is left for the generator", written)

    def test_cpu_quota_is_bounded_by_the_allowed_cores(self):
        options = parse("compare-redis", ["--cpu-quota", "2.5"], {0, 1})
        with mock.patch.object(os, "sched_getaffinity", return_value={0, 1}):
            with self.assertRaises(SystemExit) as stop:
                bench_servers.cpu_quota_of(options)
        self.assertIn("outside (0, 2]", str(stop.exception.code))

    def test_cpu_list(self):
        for cores, text in (([0, 1, 2, 5], "0-2,5"), ([7], "7"), ([3, 1, 2, 9, 10], "1-3,9-10"),
                            (["4", "6"], "4,6")):
            with self.subTest(cores=cores):
                self.assertEqual(bench_servers.cpu_list(cores), text)
                self.assertEqual(bench_servers.expand_cpus(text),
                                 [str(c) for c in sorted(int(c) for c in cores)])

    def test_real_affinity_under_taskset(self):
        # No mock: the script's own process started by taskset on two of the cores this test
        # may use.
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two cores to choose from")
        first, second = allowed[0], allowed[-1]
        here = os.path.dirname(os.path.abspath(__file__))
        code = ("import sys; sys.path.insert(0, %r); import default_cpus_test as t; "
                "o = t.load_script('compare-redis').parse_arguments(); "
                "print(o.server_cpu, o.generator_cpus)" % here)
        done = subprocess.run(["taskset", "-c", "%d,%d" % (first, second), sys.executable, "-c",
                               code], capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [str(second), str(first)])


if __name__ == "__main__":
    unittest.main()
