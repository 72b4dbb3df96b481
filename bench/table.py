#!/usr/bin/env python3
"""Prints the benchmark table of scripts/bench from the files in one directory.

*.tsv: rows of our own benchmark drivers (name, median, low, high, unit, runs).
*.json: Google Benchmark output with repetitions; each benchmark's time per
iteration (or its frames per second) is summarised over its repetitions, and
the bytes an encoder wrote follow its name.
Then the targets, checked against this run's rows.
"""

import json
import re
import pathlib
import statistics
import sys


def read_rows(directory):
    sections = []
    for path in sorted(directory.iterdir()):
        rows = []
        if path.suffix == ".tsv":
            title = path.stem.split("-", 1)[1]
            for line in path.read_text().splitlines():
                name, median, low, high, unit, runs = line.split("\t")
                rows.append((name, float(median), float(low), float(high), unit, int(runs)))
        elif path.suffix == ".json":
            title = path.stem.split("-", 1)[1]
            runs = {}
            units = {}
            for entry in json.loads(path.read_text())["benchmarks"]:
                if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                    continue
                # The fixed settings of a run are noise in the table.
                name = re.sub(r"/(min_time:[^/]*|repeats:[^/]*|real_time)", "", entry["run_name"])
                # Encoders report the size of what they wrote, the same in
                # every run.
                if "bytes" in entry:
                    name += f" [{entry['bytes'] / 1000:,.1f} KB]"
                if "fps" in entry:
                    value, unit = entry["fps"], "frames/s"
                else:
                    value, unit = entry["real_time"], entry["time_unit"]
                runs.setdefault(name, []).append(value)
                units[name] = unit
            for name, values in runs.items():
                rows.append((name, statistics.median(values), min(values), max(values), units[name], len(values)))
        else:
            continue
        sections.append((title, rows))
    return sections


def number(value):
    if value == 0:
        return "0"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 0.1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def print_table(sections):
    width = max(len(row[0]) for _, rows in sections for row in rows)
    header = f"{'measurement':<{width}}  {'median':>10}  {'spread (low .. high)':>22}  {'unit':<9} runs"
    print(header)
    print("-" * len(header))
    for title, rows in sections:
        print(f"[{title}]")
        for name, median, low, high, unit, runs in rows:
            spread = f"{number(low)} .. {number(high)}"
            print(f"{name:<{width}}  {number(median):>10}  {spread:>22}  {unit:<9} {runs}")


def find(sections, name):
    for _, rows in sections:
        for row in rows:
            if row[0] == name:
                return row
    return None


def print_targets(sections):
    print()
    print("targets")
    checks = []
    share = find(sections, "render-thread CPU share of frame time, 100 Vynths")
    if share:
        checks.append(("server CPU per frame < 2% of frame time at 100 Vynths", share[1] < 2.0,
                       f"{number(share[1])}% (render thread, driver entry points included)"))
    allocating = [row for _, rows in sections for row in rows if row[0].startswith("operator new per")]
    if allocating:
        worst = max(row[3] for row in allocating)
        checks.append(("no allocation in the steady-state frame loop", worst == 0,
                       f"largest run: {number(worst)} operator new per frame"))
    ratio = find(sections, "busy p99 / idle p99")
    if ratio:
        checks.append(("busy frame p99 <= 1.5x idle p99 (20 definition loads)", ratio[1] <= 1.5,
                       f"{number(ratio[1])}x"))
    blocked = find(sections, "frame thread blocking waits during 20 definition builds")
    if blocked:
        checks.append(("frame path never waits for a definition build", blocked[3] == 0,
                       f"largest run: {number(blocked[3])} blocking waits"))
    # In process (robust against the machine's socket wake-ups), with the
    # end-to-end difference beside it.
    ours = find(sections, "BM_DispatchStatus")
    bare = find(sections, "BM_BareStatusReply")
    dispatch = find(sections, "dispatch + status over liblo's receive and reply")
    if ours and bare and ours[4] == bare[4] == "us":
        added = ours[1] - bare[1]
        beside = f", {number(dispatch[1])} us end to end" if dispatch else ""
        checks.append(("dispatch adds < 20 us per message over liblo", added < 20.0,
                       f"{number(added)} us in process (status, reply included){beside}"))
    elif dispatch:
        checks.append(("dispatch adds < 20 us per message over liblo", dispatch[1] < 20.0,
                       f"{number(dispatch[1])} us end to end"))
    for text, met, figure in checks:
        print(f"  {'met   ' if met else 'MISSED'}  {text}: {figure}")


def main():
    sections = read_rows(pathlib.Path(sys.argv[1]))
    print_table(sections)
    print_targets(sections)


if __name__ == "__main__":
    main()
