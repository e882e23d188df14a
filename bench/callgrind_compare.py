#!/usr/bin/env python3
"""Instructions per call of the program's hot functions in two builds, counted by callgrind (the
same for the same binary and input whatever else the machine does, unlike its timings). Each
function's inclusive cost is divided by its calls from all callers, so the benchmarks' own choice
of iteration counts does not enter.

    bench/callgrind_compare.py BUILD_A BUILD_B     (build folders with the benchmarks built)

request_cost binds ephemeral loopback ports: run it inside `unshare -n` with lo up.
"""
import os
import re
import subprocess
import sys
import tempfile

CASES = [
    ('analysis_bench', ['--benchmark_filter=^BM_Spectrum/2$', '--benchmark_min_time=0.05'],
     ['kelvo::mono_signal', 'kelvo::spectrum_levels', 'kelvo::float_array_json', 'kelvo::spectrum_snapshot']),
    ('tempo_bench', ['--benchmark_filter=^BM_TempoStage/100/', '--benchmark_min_time=0.05'], ['kelvo::TempoSource::read']),
    ('tempo_bench', ['--benchmark_filter=^BM_TempoStage/150/', '--benchmark_min_time=0.05'], ['kelvo::TempoSource::read']),
    ('request_cost', ['1'], ['kelvo::detail::Session::on_request', 'kelvo::handle_player_status']),
]


def per_call(build, exe, args, funcs):
    fd, out = tempfile.mkstemp(prefix='callgrind-')
    os.close(fd)
    subprocess.run(['valgrind', '--tool=callgrind', f'--callgrind-out-file={out}', os.path.join(build, 'bin', exe), *args],
                   capture_output=True, check=True)
    tree = subprocess.run(['callgrind_annotate', '--inclusive=yes', '--tree=caller', out],
                          capture_output=True, text=True, check=True).stdout
    os.remove(out)
    costs = {}
    lines = tree.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r'\s*([\d,]+) .*\*  \?\?\?:(.+?)(\[abi:cxx11\])?\(', line)
        if not m or m.group(2) not in funcs:
            continue
        calls, j = 0, i - 1
        while j >= 0 and '<' in lines[j]:  # the callers, each with its count of calls
            c = re.search(r'\(([\d,]+)x\)', lines[j])
            if c:
                calls += int(c.group(1).replace(',', ''))
            j -= 1
        costs[m.group(2)] = int(m.group(1).replace(',', '')) // max(calls, 1)
    return costs


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a_dir, b_dir = sys.argv[1:]
    for exe, args, funcs in CASES:
        a, b = per_call(a_dir, exe, args, funcs), per_call(b_dir, exe, args, funcs)
        for f in funcs:
            if f in a and f in b:
                print(f'{exe:15} {args[0]:40} {f:36} {a[f]:>9,} {b[f]:>9,} {(b[f] - a[f]) * 100 / a[f]:+6.2f} %')
            else:
                print(f'{exe:15} {args[0]:40} {f:36} not found (inlined?)')


if __name__ == '__main__':
    main()
