#!/usr/bin/env python3
"""Samples a process tree over a long run and reports what grew (the soak benchmark's meter).

  soak.py watch ROOT OUT [SECONDS]   sample ROOT's tree every SECONDS (default 60) into OUT (JSON
                                     lines) until ROOT ends; SIGUSR1 takes a sample at once under
                                     the phase named in OUT.phase (the phase's first sample)
  soak.py report OUT [WARMUP_S]      the tables: per phase and process, PSS and RSS at the start,
                                     each minute and the end, threads, descriptors and temporary
                                     files, and the growth per hour by a line fitted (Theil-Sen)
                                     to the phase's samples after its first WARMUP_S seconds
  soak.py goals PROGRAM BROWSER MINUTES WARMUP_S SKIPS SKIP_S REPEATS LEFT_FILES QUEUE
                                     the goal table, the program's figures beside Chromium's

A process is named by its command name, a Chromium child by its --type (renderer, gpu-process,
utility); the web engine's processes keep theirs. The extra files OUT.extra.PHASE hold lines
"name value" that the driver appends (debug log lines, devhub's records), sampled with it.
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import treestat  # noqa: E402


def rollup(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0].endswith(":"):
                    out[parts[0][:-1]] = int(parts[1]) / 1024
    except OSError:
        pass
    return out


def count(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return None


def name_of(pid, comm):
    """Chromium's children by their --type; Chromium rewrites their command lines into one string."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().replace(b"\0", b" ").split()
    except OSError:
        return comm
    for a in args:
        if a.startswith(b"--type="):
            return a[7:].decode(errors="replace")
    return comm


def temp_files(folders):
    """Number and MB of the regular files under the folders."""
    n, size = 0, 0
    for folder in folders:
        for top, _, files in os.walk(folder):
            for f in files:
                try:
                    st = os.lstat(os.path.join(top, f))
                except OSError:
                    continue
                n, size = n + 1, size + st.st_size
    return n, size / 1e6


def sample(root, phase, started, folders):
    procs = []
    for pid in treestat.tree(root):
        _, comm = treestat.ticks(pid)
        if comm is None:
            continue
        r = rollup(pid)
        procs.append({"pid": pid, "name": name_of(pid, comm), "pss": r.get("Pss", 0.0), "rss": r.get("Rss", 0.0),
                      "anon": r.get("Pss_Anon", 0.0), "shmem": r.get("Pss_Shmem", 0.0),
                      "threads": count(f"/proc/{pid}/task"), "fds": count(f"/proc/{pid}/fd")})
    n, mb = temp_files(folders)
    return {"t": round(time.monotonic() - started, 1), "phase": phase, "procs": procs, "tmp_files": n, "tmp_mb": mb}


def watch(root, out, every):
    folders = [f for f in os.environ.get("SOAK_TEMP_DIRS", "").split(":") if f]
    started = time.monotonic()
    marked = []
    signal.signal(signal.SIGUSR1, lambda *_: marked.append(1))
    last = None
    with open(out, "a") as f:
        while os.path.exists(f"/proc/{root}"):
            now = time.monotonic()
            if marked or last is None or now - last >= every:
                try:
                    with open(out + ".phase") as p:
                        phase = p.read().strip()
                except OSError:
                    phase = ""
                s = sample(root, phase, started, folders)
                s["mark"] = bool(marked)
                marked.clear()
                try:
                    with open(f"{out}.extra.{phase}") as e:
                        s["extra"] = dict((k, float(v)) for k, v in (line.split() for line in e if line.strip()))
                except (OSError, ValueError):
                    pass
                f.write(json.dumps(s) + "\n")
                f.flush()
                last = now
            time.sleep(0.2)


def load(out):
    with open(out) as f:
        return [json.loads(line) for line in f if line.strip()]


def by_phase(samples):
    phases = {}
    for s in samples:
        phases.setdefault(s["phase"], []).append(s)
    return phases


def slope(points):
    """The slope of a line through (x, y) points, per unit of x: the median of the slopes between
    every two points (Theil-Sen), so that a few samples thrown off by the neighbours do not tilt it.
    PSS counts a share of every library page the machine's other processes map too, and jumps when
    they come and go. None with fewer than two x values."""
    pairs = sorted((y2 - y1) / (x2 - x1) for i, (x1, y1) in enumerate(points) for x2, y2 in points[i + 1:] if x2 != x1)
    if not pairs:
        return None
    mid = len(pairs) // 2
    return pairs[mid] if len(pairs) % 2 else (pairs[mid - 1] + pairs[mid]) / 2


def series(samples, name, field):
    """(t, value) of the process called name (the largest one of that name: the main web process
    beside an idle spare), the tree's sum when name is "tree", or a sample field."""
    out = []
    for s in samples:
        if name == "tree":
            out.append((s["t"], sum(p[field] or 0 for p in s["procs"])))
        elif name == "files":
            out.append((s["t"], s[field]))
        elif name == "extra":
            if field in s.get("extra", {}):
                out.append((s["t"], s["extra"][field]))
        else:
            ps = [p for p in s["procs"] if p["name"] == name]
            if ps:
                out.append((s["t"], max(ps, key=lambda p: p["pss"])[field]))
    return out


def names(samples):
    seen = []
    for s in samples:
        for p in s["procs"]:
            if p["name"] not in seen:
                seen.append(p["name"])
    return seen


def per_hour(points, warmup):
    if not points:
        return None
    t0 = points[0][0]
    late = [(x, y) for x, y in points if x - t0 >= warmup]
    if len(late) < 3:
        late = points
    s = slope(late)
    return None if s is None else s * 3600


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def report(out, warmup):
    samples = load(out)
    for phase, ss in by_phase(samples).items():
        if not phase:
            continue  # the program starting, before the driver names a phase
        minutes = (ss[-1]["t"] - ss[0]["t"]) / 60
        print(f"\n== {phase or '(before the first phase)'}: {minutes:.1f} min, {len(ss)} samples")
        procs = names(ss)
        head = f"{'min':>5} " + " ".join(f"{n[:15]:>21}" for n in procs) + f" {'tree':>13} {'tmp files':>10}"
        print(head)
        print(f"{'':>5} " + " ".join(f"{'pss/rss thr fd':>21}" for _ in procs) + f" {'pss MB':>13} {'n / MB':>10}")
        for s in ss:
            cells = []
            for n in procs:
                ps = [p for p in s["procs"] if p["name"] == n]
                if not ps:
                    cells.append(f"{'-':>21}")
                    continue
                p = max(ps, key=lambda p: p["pss"])
                cells.append(f"{p['pss']:6.1f}/{p['rss']:<6.1f}{p['threads'] or 0:>4}{p['fds'] or 0:>4}")
            tree = sum(p["pss"] for p in s["procs"])
            print(f"{(s['t'] - ss[0]['t']) / 60:5.1f} " + " ".join(cells) + f" {tree:13.1f} {s['tmp_files']:>4} {s['tmp_mb']:5.1f}")
        print(f"growth per hour (a line fitted after the first {warmup / 60:.0f} min, or over all samples when fewer):")
        for n in procs + ["tree"]:
            row = [f"{fld} {fmt(per_hour(series(ss, n, fld), warmup), 1 if fld in ('pss', 'rss', 'anon') else 2)}"
                   for fld in ("pss", "rss", "anon", "threads", "fds")]
            first = series(ss, n, "pss")
            change = f"pss {first[0][1]:.1f} -> {first[-1][1]:.1f} MB" if first else ""
            print(f"  {n[:22]:<22} {change:<26} " + "  ".join(row) + "  (MB/h; threads, descriptors per hour)")
        files = series(ss, "files", "tmp_files")
        print(f"  temporary files        {files[0][1]} -> {files[-1][1]}" if files else "")
        extras = sorted({k for s in ss for k in s.get("extra", {})})
        for k in extras:
            pts = series(ss, "extra", k)
            print(f"  {k:<22} {pts[0][1]:g} -> {pts[-1][1]:g}")


def settled(points):
    """The median of the last three values: one figure that a neighbour's jump does not move."""
    last = sorted(y for _, y in points[-3:])
    return last[len(last) // 2] if last else None


def over_phase(points):
    """What the fitted line rises over the phase, first sample to last."""
    s = slope(points)
    return None if s is None else s * (points[-1][0] - points[0][0])


def goals(program, browser, o):
    """The goal table: the program beside Chromium where the browser road has the phase."""
    p = by_phase(load(program)) if program and os.path.exists(program) else {}
    b = by_phase(load(browser)) if browser and os.path.exists(browser) else {}
    web, renderer = "WebKitWebProces", "renderer"
    warmup = o["warmup"]
    rows = []

    def row(label, ours, theirs, goal):
        rows.append(f"{label:<60} {ours:>14} {theirs:>14}  {goal}")

    def both(phase, name_p, name_b, field, fn):
        ours = fn(series(p[phase], name_p, field)) if phase in p else None
        theirs = fn(series(b[phase], name_b, field)) if phase in b else None
        return ours, theirs

    def f(v, sign=False):
        return "-" if v is None else (f"{v:+.1f}" if sign else f"{v:.1f}")

    fit = lambda pts: per_hour(pts, warmup)  # noqa: E731
    if "songs" in p or "songs" in b:
        ours, theirs = both("songs", web, renderer, "pss", fit)
        anon, _ = both("songs", web, renderer, "anon", fit)
        row("web process PSS growth, playing on the Songs list (MB/h)", f(ours, True), f(theirs, True),
            f"<= 10 after the first 10 minutes (fit after {warmup / 60:.0f} min; its own pages {f(anon, True)})")
        ours, theirs = both("songs", web, renderer, "pss", settled)
        start, _ = both("songs", web, renderer, "pss", lambda pts: pts[0][1] if pts else None)
        row(f"web process PSS after {o['minutes']} min on the Songs list (MB)", f(ours), f(theirs),
            f"<= 150 after 1 h (start {f(start)})")
        ours, theirs = both("songs", "tree", "tree", "pss", settled)
        # The rest of a tree's PSS is its share of library pages, which depends on who else maps them.
        anon, _ = both("songs", "tree", "tree", "anon", settled)
        row(f"tree PSS after {o['minutes']} min on the Songs list (MB)", f(ours), f(theirs),
            f"<= 250 after 1 h (its own pages {f(anon)})")
    if "home" in p or "home" in b:
        ours, theirs = both("home", web, renderer, "pss", lambda pts: per_hour(pts, 0))
        row("web process PSS growth, playing on Home (MB/h)", f(ours, True), f(theirs, True), "")
    if "skips" in p or "skips" in b:
        ours, theirs = both("skips", web, renderer, "pss", over_phase)
        anon, _ = both("skips", web, renderer, "anon", over_phase)
        row(f"web process PSS, {o['skips']} skips {o['skip_seconds']} s apart on Home (MB)", f(ours, True),
            f(theirs, True), f"<= +10 (its own pages {f(anon, True)})")
    if "repeat" in p:
        ours, _ = both("repeat", web, renderer, "pss", over_phase)
        anon, _ = both("repeat", web, renderer, "anon", over_phase)
        row(f"web process PSS, {o['repeats']} restarts by repeat one (MB)", f(ours, True), "-",
            f"(its own pages {f(anon, True)})")
    if p:
        named = [ph for ph in p if ph]
        first, end = p[named[0]][0], p[named[-1]][-1]

        def at(sample, name, field):
            ps = [q for q in sample["procs"] if q["name"] == name]
            return max(ps, key=lambda q: q["pss"])[field] if ps else None

        for label, name, field in (("program threads", "kelvo-desktop", "threads"),
                                   ("program descriptors", "kelvo-desktop", "fds"),
                                   ("web process threads", web, "threads"),
                                   ("web process descriptors", web, "fds")):
            row(f"{label}, first phase -> end", f"{at(first, name, field)} -> {at(end, name, field)}", "", "flat")
        row("temporary files, first phase -> end; left after exit",
            f"{first['tmp_files']} -> {end['tmp_files']}; {o['left_files']}", "", "four kelvo-play files at most")
        row("commands waiting in the queue at the end", o["queue"], "", "0")
    print(f"{'measure':<60} {'program':>14} {'Chromium':>14}  goal")
    print("\n".join(rows))


def main():
    verb = sys.argv[1]
    if verb == "watch":
        watch(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 60)
    elif verb == "report":
        report(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif verb == "goals":
        keys = ("minutes", "warmup", "skips", "skip_seconds", "repeats", "left_files", "queue")
        o = dict(zip(keys, sys.argv[4:]))
        o["warmup"] = float(o.get("warmup", 0))
        goals(sys.argv[2], sys.argv[3], o)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
