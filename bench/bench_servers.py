"""Starting and ending the servers a load run measures: build/vlm-server with a config of its
own, redis-server without persistence, each on a free loopback port, optionally pinned to one
core and optionally held to a CPU quota in a cgroup of its own. Every process is ended by its
pid, and its cgroup removed, whichever way the caller leaves."""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import cpu_quota

START_TIMEOUT = 20.0
START_ATTEMPTS = 5


def free_port():
    """A port free a moment ago for TCP on 127.0.0.1 and for UDP on every address."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def free_low_port(first, taken=()):
    """The first port from first on, below the ephemeral range (where the kernel would give it
    to a client), that is free for TCP on 127.0.0.1 and UDP on every address and not in
    taken."""
    for port in range(first, 32768):
        if port in taken:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                tcp.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.bind(("0.0.0.0", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port from %d below 32768" % first)


def raise_on_signals():
    """SIGTERM and SIGHUP unwind like Ctrl-C, so that the callers' finally blocks run."""
    def handler(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def end_with_parent():
    """In the child before exec: SIGTERM when the parent dies, even by SIGKILL, which no
    handler of ours sees."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)


def expand_cpus(cpus):
    """The cores of a taskset list ("3-6", "0,2-3") as strings."""
    cores = []
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        cores += [str(c) for c in range(int(first), int(last or first) + 1)]
    return cores


def allowed_cpus():
    """The cores this process may run on, sorted: the affinity it was started with (taskset),
    which may be fewer than the machine has."""
    return sorted(os.sched_getaffinity(0))


def cpu_list(cores):
    """A taskset list of cores with runs as ranges: [0, 1, 2, 5] gives "0-2,5"."""
    parts = []
    for core in sorted(set(int(c) for c in cores)):
        if parts and parts[-1][1] == core - 1:
            parts[-1][1] = core
        else:
            parts.append([core, core])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts)


def default_server_cpu():
    """The server's core unless told otherwise: the last one this process may run on."""
    return allowed_cpus()[-1]


def add_cpu_options(parser):
    """--server-cpu and --generator-cpus, with defaults from this process's affinity; the
    generator's list is settled by settle_generator_cpus once the arguments are parsed."""
    parser.add_argument("--server-cpu", type=int, default=default_server_cpu(),
                        help="the core the server is pinned to (default: the last core this "
                             "script may run on, %(default)s)")
    parser.add_argument("--generator-cpus", metavar="LIST",
                        help="taskset list for the generator (default: the other cores this "
                             "script may run on)")


def settle_generator_cpus(parser, options, server_cpus):
    """Fills in options.generator_cpus when it was not given: every core this process may run
    on that is not one of server_cpus (a taskset list). With none left the command line is
    refused, rather than the generator sharing the server's core unnoticed."""
    if options.generator_cpus:
        return
    taken = set(expand_cpus(server_cpus))
    others = [c for c in allowed_cpus() if str(c) not in taken]
    if not others:
        parser.error("no core is left for the generator: this script may run on %s and the "
                     "server takes %s; give --generator-cpus, or start it on more cores"
                     % (cpu_list(allowed_cpus()), server_cpus))
    options.generator_cpus = cpu_list(others)


def pinned(command, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + command


class Process:
    """One child process with its console in a file; stop() ends it by pid. With a cgroup
    (cpu_quota.Cgroup) the child joins it before exec, so none of its work runs outside."""

    def __init__(self, name, command, cwd, cpus=None, cgroup=None):
        self.name = name
        self.cwd = cwd
        self.cgroup = cgroup
        self.console_path = os.path.join(cwd, name + ".console")

        def in_child():
            end_with_parent()
            if cgroup is not None:
                cgroup.join()

        try:
            with open(self.console_path, "wb") as console:
                self.popen = subprocess.Popen(pinned(command, cpus), cwd=cwd, stdout=console,
                                              stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL, preexec_fn=in_child)
        except BaseException:
            if cgroup is not None:
                try:
                    cgroup.remove()
                except OSError as error:
                    # The start's own error is the one to see.
                    sys.stderr.write("cannot remove the cgroup %s: %s\n" % (cgroup.path,
                                                                            error.strerror))
            raise
        self.pid = self.popen.pid

    def cpu_stat(self):
        """The cgroup's cpu.stat (cpu_quota.parse_cpu_stat), None without a quota."""
        return self.cgroup.stat() if self.cgroup is not None else None

    def console(self):
        with open(self.console_path, "rb") as console:
            return console.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout):
        """True once text is in the console; False when the process ended or time ran out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.console():
                return True
            if self.popen.poll() is not None:
                return text in self.console()
            time.sleep(0.02)
        return False

    def stop(self):
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
        if self.cgroup is not None:
            try:
                self.cgroup.remove()
            except OSError as error:
                # The other servers still have to be ended; say which group is left.
                sys.stderr.write("cannot remove the cgroup %s: %s\n" % (self.cgroup.path,
                                                                        error.strerror))


class Servers:
    """The servers of one run in a scratch directory; a context manager that ends them all.
    With cpu_quota (cpu_quota.CpuQuota) every server runs in a fresh cgroup of that quota."""

    def __init__(self, cpu_quota=None):
        self.dir = tempfile.mkdtemp(prefix="vlm-bench-")
        self.processes = []
        self.cpu_quota = cpu_quota

    def cgroup(self):
        return self.cpu_quota.create() if self.cpu_quota is not None else None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop_all()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_all(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes.clear()

    def stop(self, process):
        process.stop()
        self.processes.remove(process)

    def start_vlm(self, server_binary, capacity=5000, cpus=None, pick_port=free_port):
        """build/vlm-server with receive limits out of the way; returns (process, port).
        pick_port() gives the port to try (a fresh one for each attempt)."""
        console = ""
        for attempt in range(START_ATTEMPTS):
            port = pick_port()
            workdir = os.path.join(self.dir, "vlm-%d-%d" % (port, attempt))
            os.makedirs(workdir)
            with open(os.path.join(workdir, "config.json"), "w") as config:
                json.dump({"port": port, "capacity": capacity,
                           "receive_limit_1": 2147483647, "receive_limit_2": 2147483647}, config)
            process = Process("vlm-server", [os.path.abspath(server_binary)], workdir, cpus,
                              self.cgroup())
            self.processes.append(process)
            if process.wait_for("Stand-alone Mode", START_TIMEOUT):
                return process, port
            # Another program's tests may hold the client's shared-memory object for a moment, and
            # a server started then runs in with-client mode and stops itself; or the port was
            # taken in between. Either way a second start succeeds.
            console = process.console()
            self.stop(process)
        raise RuntimeError("vlm-server did not start in stand-alone mode:\n" + console)

    def start_redis(self, cpus=None, pick_port=free_port):
        """redis-server without persistence on 127.0.0.1; returns (process, port)."""
        binary = shutil.which("redis-server")
        if binary is None:
            raise FileNotFoundError("redis-server is not installed")
        for attempt in range(START_ATTEMPTS):
            port = pick_port()
            workdir = os.path.join(self.dir, "redis-%d-%d" % (port, attempt))
            os.makedirs(workdir)
            process = Process("redis-server",
                              [binary, "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--daemonize", "no",
                               "--maxclients", "20000", "--dir", workdir],
                              workdir, cpus, self.cgroup())
            self.processes.append(process)
            if process.wait_for("Ready to accept connections", START_TIMEOUT):
                return process, port
            self.stop(process)
        raise RuntimeError("redis-server did not start")


def add_cpu_quota_option(parser):
    parser.add_argument("--cpu-quota", metavar="CORES", type=float,
                        help="hold each server (never the generator) to CORES cores in a cgroup "
                             "of its own, as a fleet's CPU limit does (needs root)")


def cpu_quota_of(options):
    """The CpuQuota of --cpu-quota, None without it; ends the script with one line saying why
    when none can be made, before anything is measured."""
    if options.cpu_quota is None:
        return None
    try:
        return cpu_quota.CpuQuota(options.cpu_quota, len(allowed_cpus()))
    except (ValueError, cpu_quota.CgroupError) as error:
        sys.exit("%s: --cpu-quota %g: %s" % (os.path.basename(sys.argv[0]), options.cpu_quota,
                                             error))


def throttled_text(share):
    """A share of periods throttled as a column's text; "-" when the group never ran."""
    return "-" if share != share else "%.0f%%" % (100 * share)


def run_bench(bench_binary, arguments, cpus=None, timeout=None, quiet=True):
    """Runs vlm-bench; returns (exit status, the JSON figures or None, its stderr)."""
    command = pinned([os.path.abspath(bench_binary)] + [str(a) for a in arguments]
                     + (["--quiet"] if quiet else []), cpus)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    figures = None
    for line in done.stdout.decode().splitlines():
        if line.startswith("{"):
            figures = json.loads(line)
    return done.returncode, figures, done.stderr.decode("utf-8", "replace")
