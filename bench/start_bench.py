#!/usr/bin/python3
"""Runs the start-up comparison and prints its figures.

    start_bench.py BUILD CONTROLLER_PORT CERT_DIR [--runs N] [--also NAME=PROGRAM]...
                   [--signed-in NAME]... [--catalog-nodes COUNT]

Run on a session bus under an X server without a window manager (see
bench/start-bench). Starts the empty window, a plain GTK 3 login form (a
reference: what any form of text costs) and the program in turn through
start_watch, RUNS times each, twice over: ended at the map of the top-level
window, for the time to it, and left running 1.5 s longer, for the memory
then. (A program left running registers with the accessibility registry
and is ended later, and that work overlaps the next start: it spreads the
times about four times as wide.) Then starts the program once more, signed
in against the reference controller with the largest catalog the client
takes (as many copies of the demo nodes as fit in its 2 MiB answer limit),
or with COUNT copies given --catalog-nodes (memory once the catalog page is
built and the process is quiet, see sign_in.py). Prints the medians, the
quartiles of the time to map, the ratios to the empty window and the load
average before and after the runs.

--also adds another build of the program (e.g. an earlier commit's bundle)
to the same runs, so a change's gain is measured side by side; --signed-in
NAME measures it signed in too ("velt" is always measured).
"""
import argparse
import os
import statistics
import subprocess
import sys

SETTLE_MS = 1500
# The client's limit on a controller answer (ControllerApi::maxAnswerBytes).
ANSWER_LIMIT_BYTES = 2 * 1024 * 1024


def watch(build, program, settle_ms):
    line = subprocess.run([f"{build}/bench/start_watch", str(settle_ms), program], check=True,
                          capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in line.split())
    return float(fields["map_ms"]), int(fields["rss_kib"]), int(fields["pss_kib"])


def in_turn(build, programs, runs, settle_ms):
    """Each program's samples over `runs` runs; each run starts them in
    another order, so none always follows the same one."""
    names = list(programs)
    samples = {name: [] for name in names}
    for run in range(runs):
        for name in names[run % len(names):] + names[:run % len(names)]:
            samples[name].append(watch(build, programs[name], settle_ms))
    return samples


def signed_in(build, program, port, cert_dir, catalog_nodes):
    """RSS and PSS signed in, and the number of catalog nodes."""
    catalog = (["--catalog-nodes", str(catalog_nodes)] if catalog_nodes is not None
               else ["--catalog-bytes", str(ANSWER_LIMIT_BYTES)])
    controller = subprocess.Popen(
        [f"{build}/tools/velt-controller", "--port", str(port), "--cert-dir", cert_dir] + catalog,
        stdout=subprocess.PIPE, text=True)
    try:
        nodes = catalog_nodes
        line = controller.stdout.readline()
        if line.startswith("catalog of "):
            nodes = int(line.split()[2])
            line = controller.stdout.readline()
        if not line.startswith("listening"):
            sys.exit("start_bench: the controller did not start")
        here = os.path.dirname(os.path.abspath(__file__))
        line = subprocess.run(["/usr/bin/python3", f"{here}/sign_in.py", program, "demo", "demo-password-1"],
                              check=True, stdout=subprocess.PIPE, text=True).stdout
        fields = dict(item.split("=") for item in line.split())
        return int(fields["rss_kib"]), int(fields["pss_kib"]), nodes
    finally:
        controller.terminate()
        controller.wait()


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("build")
    parser.add_argument("port")
    parser.add_argument("cert_dir")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--also", action="append", default=[], metavar="NAME=PROGRAM")
    parser.add_argument("--signed-in", action="append", default=[], metavar="NAME")
    parser.add_argument("--catalog-nodes", type=int, default=None, metavar="COUNT")
    arguments = parser.parse_args()
    build = arguments.build

    programs = {"empty": f"{build}/bench/empty_window", "form": f"{build}/bench/form_window",
                "velt": f"{build}/bundle/velt"}
    for also in arguments.also:
        name, _, program = also.partition("=")
        if not program or name in programs:
            sys.exit(f"start_bench: --also needs NAME=PROGRAM with a new name, not {also!r}")
        programs[name] = program
    names = list(programs)
    # The figures are only as quiet as the machine: the load average is
    # printed with them.
    load_before = os.getloadavg()
    # One unmeasured start of each warms the page cache alike (and lets the
    # first GTK client on the display do its one-time GL visual probe).
    for program in programs.values():
        watch(build, program, 0)
    timed = in_turn(build, programs, arguments.runs, 0)
    settled = in_turn(build, programs, arguments.runs, SETTLE_MS)
    median = {name: [statistics.median(s[0] for s in timed[name])] +
              [statistics.median(s[i] for s in settled[name]) for i in (1, 2)] for name in names}
    load_after = os.getloadavg()
    empty = median["empty"]
    print(f"{arguments.runs} runs each in turn, medians (time from exec to the window's map, the programs ended"
          f" there; memory {SETTLE_MS} ms after the map, in runs of their own)")
    print("load average (1, 5, 15 min): " + ", ".join(f"{a:.2f}" for a in load_before) + " before, "
          + ", ".join(f"{a:.2f}" for a in load_after) + " after")
    print("| program | time to map | its quartiles | RSS | PSS | time ratio | RSS ratio | PSS ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        t, rss, pss = median[name]
        times = [s[0] for s in timed[name]]
        low, _, high = statistics.quantiles(times, n=4) if len(times) > 1 else times * 3
        label = {"empty": "empty GTK 3 window", "form": "plain GTK 3 login form"}.get(name, f"{name} at the login page")
        print(f"| {label} | {t:.0f} ms | {low:.0f} to {high:.0f} ms | {mib(rss)} | {mib(pss)} "
              f"| {t / empty[0]:.2f}x | {rss / empty[1]:.2f}x | {pss / empty[2]:.2f}x |")
    for name in ["velt"] + [n for n in arguments.signed_in if n != "velt"]:
        rss, pss, nodes = signed_in(build, programs[name], arguments.port, arguments.cert_dir,
                                    arguments.catalog_nodes)
        print(f"{name} signed in, {nodes:,} nodes on the catalog page: RSS {mib(rss)}, PSS {mib(pss)}"
              f" ({pss / empty[2]:.2f}x the empty window's PSS)")


if __name__ == "__main__":
    main()
