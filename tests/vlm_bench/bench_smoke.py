#!/usr/bin/env python3
"""One second of one vlm-bench workload with a few clients against a freshly started server.

It checks that nothing was lost and no client failed, and that the workload did something;
never how fast. Exit 77 (skipped) for redis-fanout when redis-server is not installed."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench_servers  # noqa: E402

SKIPPED = 77

# Workload: (vlm-bench arguments, the figure that shows the workload ran)
CASES = {
    "fanout": (["fanout", "--clients", 6, "--senders", 2], "measured_messages"),
    "fanout-plain": (["fanout", "--plain", "--clients", 6, "--senders", 2], "measured_messages"),
    "fanout-open": (["fanout", "--clients", 6, "--senders", 3, "--rate", 200, "--size", 200],
                    "measured_messages"),
    "state": (["state", "--clients", 6, "--senders", 6, "--rate", 50], "measured_messages"),
    "state-grouped": (["state", "--clients", 7, "--senders", 7, "--rate", 50, "--layout",
                       "grouped"], "measured_messages"),
    "state-busy-poll": (["state", "--clients", 6, "--senders", 6, "--rate", 50, "--busy-poll"],
                        "measured_messages"),
    "accept": (["accept", "--clients", 3], "connections_per_s"),
    "login": (["login", "--clients", 2], "logins_per_s"),
    "login-plain": (["login", "--plain", "--clients", 2], "logins_per_s"),
    "state-storm": (["state", "--clients", 4, "--senders", 4, "--rate", 50, "--storm", 2],
                    "logins_per_s"),
    "idle": (["idle", "--clients", 6], None),
    "sign": (["sign"], "signs_per_s"),
    "redis-fanout": (["redis-fanout", "--clients", 6, "--senders", 2], "measured_messages"),
    "redis-fanout-grouped": (["redis-fanout", "--clients", 7, "--senders", 2, "--layout",
                              "grouped"], "measured_messages"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    arguments, activity = CASES[options.case]
    bench_servers.raise_on_signals()
    redis = arguments[0] == "redis-fanout"
    if redis and shutil.which("redis-server") is None:
        print("redis-server is not installed; skipped")
        return SKIPPED

    with bench_servers.Servers() as servers:
        if redis:
            server, port = servers.start_redis()
        else:
            server, port = servers.start_vlm(os.path.join(options.build_dir, "vlm-server"))
        status, figures, errors = bench_servers.run_bench(
            os.path.join(options.build_dir, "vlm-bench"),
            arguments + ["--port", port, "--duration", 1, "--warmup", 0.2, "--threads", 2,
                         "--watch-pid", server.pid],
            timeout=60, quiet=False)
    print(errors, end="")
    print(figures)
    problems = []
    if status != 0:
        problems.append("vlm-bench exited with %d" % status)
    if figures is None:
        problems.append("no JSON line on stdout")
    else:
        if figures["lost_deliveries"] != 0:
            problems.append("%d deliveries lost" % figures["lost_deliveries"])
        if figures["failed_clients"] != 0:
            problems.append("%d clients failed" % figures["failed_clients"])
        if not figures["drained"]:
            problems.append("the drain phase timed out")
        if activity and not figures[activity] > 0:
            problems.append("%s is %s: the workload did nothing" % (activity, figures[activity]))
        if figures["latency_ms"]["count"] == 0 and activity:
            problems.append("no latency was recorded")
        late = figures.get("send_late_ms")
        if ("--rate" in arguments) != (late is not None):
            problems.append("send_late_ms is %s in a run %s --rate" %
                            (late, "with" if "--rate" in arguments else "without"))
        elif late is not None and not 0 <= late["p50"] <= late["p99"] <= late["max"]:
            problems.append("send_late_ms is out of order: %s" % late)
        elif late is not None and late["count"] != figures["measured_messages"]:
            problems.append("send_late_ms counts %d of %d measured messages" %
                            (late["count"], figures["measured_messages"]))
        if "cpu_cores" not in figures:
            problems.append("--watch-pid gave no CPU figure")
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
