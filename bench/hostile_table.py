#!/usr/bin/env python3
"""Runs every hostile controller case of the e2e tests RUNS times, each run
of a case in a process of its own (so its peak memory is its own), two at a
time, and prints per case and per operation: runs, passes, the worst
virtual time to the end, the worst real time and the worst peak resident
growth.

    hostile_table.py E2E_TESTS_BINARY [RUNS]
"""

import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

SUITE = "Controller/HostileAnswer.EndsAsTheUserShouldSeeIt/"


def case_names(binary):
    listing = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + SUITE + "*"],
                             check=True, capture_output=True, text=True).stdout
    # Listed as "  EndsAsTheUserShouldSeeIt/<case>  # GetParam() = ...".
    return [line.split()[0].split("/", 1)[1] for line in listing.splitlines() if line.startswith("  ")]


def run_case(binary, name, workdir):
    out = os.path.join(workdir, name + "-" + str(os.getpid()) + "-" + os.urandom(4).hex() + ".json")
    result = subprocess.run([binary, "--gtest_filter=" + SUITE + name, "--gtest_output=json:" + out],
                            capture_output=True, text=True, timeout=300)
    try:
        with open(out) as f:
            test = json.load(f)["testsuites"][0]["testsuite"][0]
    except (OSError, ValueError, KeyError, IndexError):
        return name, False, None
    passed = result.returncode == 0 and "failures" not in test
    figures = {key: int(test[key]) for key in ("virtual_ms", "real_ms", "peak_kib") if key in test}
    return name, passed, figures


def operation(name):
    return re.match(r"[A-Z][a-z]+", name).group(0)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    names = case_names(binary)
    outcomes = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as workdir, concurrent.futures.ThreadPoolExecutor(2) as pool:
        jobs = [pool.submit(run_case, binary, name, workdir) for _ in range(runs) for name in names]
        for job in concurrent.futures.as_completed(jobs):
            name, passed, figures = job.result()
            outcomes[name].append((passed, figures))

    def summary(rows):
        figures = [f for _, f in rows if f]
        worst = lambda key: max((f.get(key, 0) for f in figures), default=0)
        return (len(rows), sum(1 for passed, _ in rows if passed), worst("virtual_ms") / 1000, worst("real_ms"),
                worst("peak_kib") / 1024)

    print("| Case | Runs | Passes | Worst virtual time to the end | Worst real time | Worst peak memory growth |")
    print("|---|---|---|---|---|---|")
    for name in names:
        n, ok, virtual, real, peak = summary(outcomes[name])
        print(f"| {name} | {n} | {ok} | {virtual:g} s | {real} ms | {peak:.1f} MiB |")
    print()
    print("| Operation | Cases | Runs | Passes | Worst virtual time to the end | Worst real time | Worst peak memory growth |")
    print("|---|---|---|---|---|---|---|")
    groups = collections.defaultdict(list)
    for name in names:
        groups[operation(name)].append(name)
    total_runs = total_ok = 0
    for group, members in groups.items():
        rows = [row for name in members for row in outcomes[name]]
        n, ok, virtual, real, peak = summary(rows)
        total_runs += n
        total_ok += ok
        print(f"| {group} | {len(members)} | {n} | {ok} | {virtual:g} s | {real} ms | {peak:.1f} MiB |")
    print(f"\n{len(names)} cases, {total_runs} runs, {total_ok} passed")
    return 0 if total_ok == total_runs else 1


if __name__ == "__main__":
    sys.exit(main())
