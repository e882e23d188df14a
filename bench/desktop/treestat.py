#!/usr/bin/env python3
"""CPU and memory of a process and all its descendants, from /proc.

  treestat.py ROOT_PID SECONDS [LABEL]

Prints one line: "LABEL cpu=<% of one core over SECONDS> pss=<MB> rss=<MB>", memory summed over
the tree at the end of the window, and one indented line per process (name, cpu, pss, rss).
Processes that start or end inside the window count only for the part they were seen.
"""
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    s = f.read()
                parent[int(d)] = int(s[s.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(c for c, pp in parent.items() if pp == p)
    return out


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
        fields = s[s.rindex(")") + 2:].split()
        return int(fields[11]) + int(fields[12]), s[s.index("(") + 1:s.rindex(")")]
    except (OSError, ValueError):
        return None, None


def memory(pid):
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss / 1024, rss / 1024


def main():
    root, seconds = int(sys.argv[1]), float(sys.argv[2])
    label = sys.argv[3] if len(sys.argv) > 3 else "tree"
    before = {p: ticks(p)[0] for p in tree(root)}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    rows, total_cpu, total_pss, total_rss = [], 0.0, 0.0, 0.0
    for p in tree(root):
        t, name = ticks(p)
        if t is None:
            continue
        cpu = 100.0 * (t - before.get(p, t)) / TICK / elapsed if p in before else 0.0
        pss, rss = memory(p)
        total_cpu, total_pss, total_rss = total_cpu + cpu, total_pss + pss, total_rss + rss
        rows.append((name, p, cpu, pss, rss))
    print(f"{label} cpu={total_cpu:.2f} pss={total_pss:.0f} rss={total_rss:.0f}")
    for name, p, cpu, pss, rss in rows:
        print(f"  {name}[{p}] cpu={cpu:.2f} pss={pss:.0f} rss={rss:.0f}")


if __name__ == "__main__":
    main()
