#!/usr/bin/python3
"""Runs the start-up comparison and prints its figures.

    start_bench.py BUILD RUNS CONTROLLER_PORT CERT_DIR

Run on a session bus under an X server without a window manager (see
bench/start-bench). Starts the empty window and the program alternately,
RUNS times each, through start_watch (time to the map of the top-level
window, memory 1.5 s after it), then the program once more signed in
against the reference controller with 1,000 catalog nodes (memory once the
catalog page is built and the process is quiet, see sign_in.py). Prints the
medians and the ratios to the empty window.
"""
import os
import statistics
import subprocess
import sys

SETTLE_MS = 1500
CATALOG_NODES = 1000


def watch(build, program):
    line = subprocess.run([f"{build}/bench/start_watch", str(SETTLE_MS), program], check=True,
                          capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in line.split())
    return float(fields["map_ms"]), int(fields["rss_kib"]), int(fields["pss_kib"])


def signed_in(build, port, cert_dir):
    controller = subprocess.Popen(
        [f"{build}/tools/velt-controller", "--port", str(port), "--cert-dir", cert_dir,
         "--catalog-nodes", str(CATALOG_NODES)],
        stdout=subprocess.PIPE, text=True)
    try:
        if not controller.stdout.readline().startswith("listening"):
            sys.exit("start_bench: the controller did not start")
        here = os.path.dirname(os.path.abspath(__file__))
        line = subprocess.run(["/usr/bin/python3", f"{here}/sign_in.py", f"{build}/bundle/velt", "demo",
                               "demo-password-1"], check=True, capture_output=True, text=True).stdout
        fields = dict(item.split("=") for item in line.split())
        return int(fields["rss_kib"]), int(fields["pss_kib"])
    finally:
        controller.terminate()
        controller.wait()


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main(build, runs, port, cert_dir):
    programs = {"empty": f"{build}/bench/empty_window", "velt": f"{build}/bundle/velt"}
    samples = {name: [] for name in programs}
    # One unmeasured start of each warms the page cache alike.
    for program in programs.values():
        watch(build, program)
    for run in range(int(runs)):
        order = ["empty", "velt"] if run % 2 == 0 else ["velt", "empty"]
        for name in order:
            samples[name].append(watch(build, programs[name]))
    median = {name: [statistics.median(s[i] for s in samples[name]) for i in range(3)] for name in programs}
    empty, velt = median["empty"], median["velt"]
    print(f"{runs} alternating runs each, medians (time from exec to the window's map; memory {SETTLE_MS} ms later)")
    print("| program | time to map | RSS | PSS |")
    print("|---|---|---|---|")
    print(f"| empty GTK 3 window | {empty[0]:.0f} ms | {mib(empty[1])} | {mib(empty[2])} |")
    print(f"| velt at the login page | {velt[0]:.0f} ms | {mib(velt[1])} | {mib(velt[2])} |")
    print(f"| ratio | {velt[0] / empty[0]:.2f}x | {velt[1] / empty[1]:.2f}x | {velt[2] / empty[2]:.2f}x |")
    rss, pss = signed_in(build, port, cert_dir)
    print(f"velt signed in, {CATALOG_NODES} nodes on the catalog page: RSS {mib(rss)}, PSS {mib(pss)}"
          f" ({pss / empty[2]:.2f}x the empty window's PSS)")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
