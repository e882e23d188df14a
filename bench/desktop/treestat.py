#!/usr/bin/env python3
"""CPU and memory of a process and all its descendants, from /proc.

  treestat.py ROOT_PID SECONDS [LABEL]

Prints one line: "LABEL cpu=<% of one core over SECONDS> pss=<MB> rss=<MB>", memory summed over
the tree at the end of the window, and one indented line per process (name, cpu, pss, rss).
Processes that start or end inside the window count only for the part they were seen.
With TREESTAT_THREADS=1 it also prints the root process thread by thread, from
/proc/ROOT/task/*/schedstat: run time as a share of one core and times scheduled in per second
(about the thread's wake-ups), threads of the same name summed.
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


def thread_times(pid):
    """{tid: (name, run ns, times scheduled in)} of the live threads of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run, _, slices = (int(x) for x in f.read().split())
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue
        out[tid] = ("(main) " + name if tid == str(pid) else name, run, slices)
    return out


def thread_rows(before, after, elapsed):
    by_name = {}
    for tid, (name, run, slices) in after.items():
        _, run0, slices0 = before.get(tid, (name, 0, 0))
        cpu, wakes, count = by_name.get(name, (0.0, 0.0, 0))
        by_name[name] = (cpu + 100.0 * (run - run0) / 1e9 / elapsed, wakes + (slices - slices0) / elapsed, count + 1)
    rows = sorted(by_name.items(), key=lambda item: -item[1][0])
    return [f"    thread {name} x{count} cpu={cpu:.3f} wakes/s={wakes:.1f}" for name, (cpu, wakes, count) in rows]


def main():
    root, seconds = int(sys.argv[1]), float(sys.argv[2])
    label = sys.argv[3] if len(sys.argv) > 3 else "tree"
    threads = os.environ.get("TREESTAT_THREADS") == "1"
    before = {p: ticks(p)[0] for p in tree(root)}
    threads_before = thread_times(root) if threads else {}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    threads_after = thread_times(root) if threads else {}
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
        if threads and p == root:
            print("\n".join(thread_rows(threads_before, threads_after, elapsed)))


if __name__ == "__main__":
    main()
