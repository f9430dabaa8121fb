#!/usr/bin/python3
"""Times the illustration preset on shaded pictures (3D-style emoji with soft gradients), whole
processes, all threads and one thread, and prints the medians against their targets.

usage: shaded.py --velkin PATH [--velkin PATH ...] [--count N] [--runs R] [--out DIR]
The pictures are rendered at 1024 x 1024 from the fluent-emoji set of the npm registry into
$BENCH_DIR/shaded (default ~/.cache/velkin-bench; setup.sh installs the set) the first time.
Several --velkin binaries run in turn on every picture, so that they are compared within one run
on a shared machine. Processor seconds are user + system of the finished process.
"""
import argparse, json, os, statistics, subprocess, sys

BENCH = os.environ.get('BENCH_DIR', os.path.expanduser('~/.cache/velkin-bench'))
TARGETS = {'all': 1.5, '1': 4.0}  # wall seconds per picture, at most

MEASURE = r'''
import json, resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.run(sys.argv[1:], capture_output=True)
secs = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"rc": p.returncode, "seconds": secs, "cpu": ru.ru_utime + ru.ru_stime,
                  "maxrss_kib": ru.ru_maxrss}))
'''


def pictures(count):
    d = os.path.join(BENCH, 'shaded')
    png = os.path.join(d, 'png')
    have = sorted(os.listdir(png)) if os.path.isdir(png) else []
    if len(have) != count:
        subprocess.run(['rm', '-rf', d], check=True)
        subprocess.run(['node', os.path.join(BENCH, 'make_corpus.mjs'), d, '1024', f'fluent-emoji:{count}'],
                       cwd=BENCH, check=True)
        have = sorted(os.listdir(png))
    return [os.path.join(png, f) for f in have if f.endswith('.png')]


def run(velkin, pic, out, threads):
    env = dict(os.environ)
    if threads != 'all':
        env['VELKIN_THREADS'] = threads
    else:
        env.pop('VELKIN_THREADS', None)
    cmd = [velkin, 'convert', pic, '-o', out, '-w', '1', '--preset', 'illustration', '--overwrite']
    p = subprocess.run([sys.executable, '-c', MEASURE] + cmd, capture_output=True, text=True, env=env, check=True)
    m = json.loads(p.stdout.strip().splitlines()[-1])
    if m['rc'] != 0:
        raise SystemExit(f'{velkin} failed on {pic}')
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--velkin', action='append', required=True)
    ap.add_argument('--count', type=int, default=6)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--out', default='/tmp/velkin-shaded')
    a = ap.parse_args()
    pics = pictures(a.count)
    os.makedirs(a.out, exist_ok=True)
    rows = {}
    for threads in ('all', '1'):
        for _ in range(a.runs):
            for pic in pics:
                for i, v in enumerate(a.velkin):
                    out = os.path.join(a.out, f'{i}-{threads}-' + os.path.basename(pic)[:-4] + '.svg')
                    m = run(v, pic, out, threads)
                    rows.setdefault((v, threads), {}).setdefault(pic, []).append(m)
    lines = ['| velkinsvg | threads | median wall s / picture | median processor s / picture | peak MiB |',
             '|---|---|---|---|---|']
    checks = []
    for (v, threads), per in rows.items():
        wall = statistics.median(statistics.median(m['seconds'] for m in ms) for ms in per.values())
        cpu = statistics.median(statistics.median(m['cpu'] for m in ms) for ms in per.values())
        peak = max(m['maxrss_kib'] for ms in per.values() for m in ms) / 1024
        lines.append(f'| {v} | {threads} | {wall:.2f} | {cpu:.2f} | {peak:.0f} |')
        verdict = 'met' if wall <= TARGETS[threads] else 'NOT met'
        checks.append(f'{v}, {threads} threads: {wall:.2f} s wall per picture (at most {TARGETS[threads]} s): {verdict}')
    print('\n'.join(lines) + '\n\n' + '\n'.join('- ' + c for c in checks))


if __name__ == '__main__':
    main()
