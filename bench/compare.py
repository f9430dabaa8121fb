#!/usr/bin/python3
"""Runs velkinsvg and the peer tracers side by side on the clean and the degraded corpus and
prints one table with the targets velkinsvg must meet.

usage: compare.py --velkin PATH --kit DIR --corpus DIR --out DIR [--runs N]
The kit's bench.py traces every picture once per tool, one process at a time, and scores the
results; afterwards velkinsvg converts each whole folder with its default worker count, under a
small parent that reports the peak resident memory and the processor seconds (user + system,
from the system's accounting of finished processes) of its descendants. The folder run is done
N times (default 3), each after a pass of the leanest peer over the same pictures (the first
pass is bench.py's), and the medians of both are compared.
"""
import argparse, glob, json, os, re, shutil, statistics, subprocess, sys, time

PEERS = ['vtracer', 'imagetracer']

# Runs a command and prints its wall seconds and the peak resident memory (KiB) of all its
# descendants as JSON on the last line.
MEASURE = r'''
import json, resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.run(sys.argv[1:], capture_output=True, text=True)
secs = time.monotonic() - t0
print(json.dumps({"rc": p.returncode, "seconds": secs, "out": (p.stdout + p.stderr)[:2000],
                  "maxrss_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  "cpu": resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
                         + resource.getrusage(resource.RUSAGE_CHILDREN).ru_stime}))
'''


def measured(cmd):
    p = subprocess.run([sys.executable, '-c', MEASURE] + cmd, capture_output=True, text=True, check=True)
    return json.loads(p.stdout.strip().splitlines()[-1])


def folder_run(velkin, png_dir, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    m = measured([velkin, 'convert', png_dir, '-o', out_dir, '--preset', 'icon'])
    pictures = len(glob.glob(os.path.join(png_dir, '*.png')))
    written = len(glob.glob(os.path.join(out_dir, '*.svg')))
    workers = re.search(r'(\d+) proses paralel', m['out'])
    return {'seconds': round(m['seconds'], 2), 'rc': m['rc'], 'pictures': pictures, 'written': written,
            'workers': int(workers.group(1)) if workers else None,
            'peak_mib': round(m['maxrss_kib'] / 1024, 1),
            'cpu_per_picture': round(m['cpu'] / pictures, 3) if pictures else None}


def peer_cpu_per_picture(kit, peer, png_dir, out_dir):
    """Processor seconds per picture of one peer over the folder, one process per picture (as bench.py runs it)."""
    sys.path.insert(0, kit)
    from bench import command, children_cpu
    os.makedirs(out_dir, exist_ok=True)
    pngs = sorted(glob.glob(os.path.join(png_dir, '*.png')))
    c0 = children_cpu()
    for src in pngs:
        svg = os.path.join(out_dir, os.path.splitext(os.path.basename(src))[0] + '.svg')
        subprocess.run(command(peer, src, svg, out_dir), capture_output=True, text=True, timeout=900)
    return round((children_cpu() - c0) / len(pngs), 3) if pngs else None


def fmt(v, nd=3):
    if v is None:
        return '-'
    if isinstance(v, float):
        return f'{v:.{nd}f}'
    return str(v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--velkin', required=True)
    ap.add_argument('--kit', required=True)
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--runs', type=int, default=3,
                    help='whole-folder runs, each after a pass of the leanest peer; medians are reported')
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    ours = f'ours={a.velkin} convert {{src}} -o {{outdir}} --preset icon --overwrite'
    tools = [ours] + PEERS
    report = {}
    for corpus in ('clean', 'noisy'):
        png = os.path.join(a.corpus, corpus, 'png')
        out = os.path.join(a.out, corpus)
        os.makedirs(out, exist_ok=True)
        print(f'== {corpus}: {len(glob.glob(os.path.join(png, "*.png")))} pictures', flush=True)
        subprocess.run([sys.executable, os.path.join(a.kit, 'bench.py'), png, out] + tools, check=True)
        with open(os.path.join(out, 'results.json')) as f:
            res = json.load(f)
        report[corpus] = {'tools': {k: v['summary'] for k, v in res.items()},
                          'rows': {k: v['rows'] for k, v in res.items()}}
        # The processor time of the whole folder against the leanest peer's, measured in turn
        # (the peer's first pass is bench.py's) so that a slower spell of the machine meets both.
        peers = {k: v for k, v in report[corpus]['tools'].items() if k in PEERS and v['ok']}
        leanest = min(peers, key=lambda k: peers[k]['cpu_per_picture']) if peers else None
        folders, peer_cpu = [], [peers[leanest]['cpu_per_picture']] if leanest else []
        for run in range(max(1, a.runs)):
            if run > 0 and leanest:
                peer_cpu.append(peer_cpu_per_picture(a.kit, leanest, png, os.path.join(out, 'peer-again')))
            folders.append(folder_run(a.velkin, png, os.path.join(out, 'folder')))
        fr = dict(folders[-1])
        fr['runs'] = len(folders)
        fr['seconds'] = round(statistics.median(f['seconds'] for f in folders), 2)
        fr['rc'] = max(f['rc'] for f in folders)
        fr['written'] = min(f['written'] for f in folders)
        fr['peak_mib'] = max(f['peak_mib'] for f in folders)
        fr['cpu_runs'] = [f['cpu_per_picture'] for f in folders]
        fr['cpu_per_picture'] = round(statistics.median(fr['cpu_runs']), 3)
        if leanest:
            report[corpus]['tools'][leanest]['cpu_runs'] = peer_cpu
            report[corpus]['tools'][leanest]['cpu_per_picture'] = round(statistics.median(peer_cpu), 3)
        report[corpus]['folder'] = fr
        print(json.dumps({'folder': fr, 'peer_cpu_runs': peer_cpu}), flush=True)

    lines = ['| corpus | tool | pictures ok | mean ΔE | visibly wrong % | drawn areas lost % | median anchors '
             '| median paths | median KB | median s / picture | s in all | processor s / picture |',
             '|---|---|---|---|---|---|---|---|---|---|---|---|']
    for corpus, r in report.items():
        for name, s in r['tools'].items():
            label = 'velkinsvg' if name == 'ours' else name
            lines.append(f"| {corpus} | {label} | {s['ok']}/{s['pictures']} | {fmt(s['de_mean'])} | "
                         f"{fmt(s['bad_pct'])} | {fmt(s.get('lost_pct'), 2)} | {fmt(s['anchors_median'])} | "
                         f"{fmt(s['paths_median'])} | "
                         f"{fmt(s['kb_median'], 1)} | {fmt(s['seconds_median'])} | {fmt(s['seconds_total'], 2)} | "
                         f"{fmt(s.get('cpu_per_picture'))} |")
        fr = r['folder']
        lines.append(f"| {corpus} | velkinsvg, whole folder ({fr['workers'] or 'default'} workers, "
                     f"median of {fr.get('runs', 1)}) | "
                     f"{fr['written']}/{fr['pictures']} | | | | | | | | {fmt(fr['seconds'], 2)} | "
                     f"{fmt(fr.get('cpu_per_picture'))} |")

    checks = []
    for corpus, r in report.items():
        t = r['tools']
        o = t.get('ours')
        peers = [t[p] for p in PEERS if p in t and t[p]['ok']]
        if not o or not o['ok'] or not peers:
            checks.append(f'{corpus}: not measured')
            continue
        best_de = min(p['de_mean'] for p in peers)
        best_bad = min(p['bad_pct'] for p in peers)
        best_anchors = min(p['anchors_median'] for p in peers)
        fastest = min(peers, key=lambda p: p['seconds_median'])
        fastest_total = min(p['seconds_total'] for p in peers)
        leanest = min(peers, key=lambda p: p['cpu_per_picture'])
        limit = 0.8 if corpus == 'clean' else 0.3
        ok = lambda c: 'met' if c else 'NOT met'
        # Drawn flat areas lost: on clean pictures no more than the best peer and under 2 %; a
        # degraded copy (judged against its clean twin) may not lose more than the clean picture.
        if corpus == 'clean':
            best_lost = min(p['lost_pct'] for p in peers)
            lost_check = (f"clean: drawn areas lost {o['lost_pct']} % vs best peer {best_lost} % (and under 2 %): "
                          f"{ok(o['lost_pct'] <= best_lost and o['lost_pct'] < 2.0)}")
        else:
            clean = report.get('clean', {}).get('tools', {}).get('ours')
            lost_check = (f"{corpus}: drawn areas lost {o['lost_pct']} % vs clean "
                          f"{clean['lost_pct'] if clean else '-'} %: "
                          f"{ok(clean is not None and o['lost_pct'] <= clean['lost_pct'])}")
        checks += [
            f"{corpus}: mean ΔE {o['de_mean']} vs best peer {best_de}: {ok(o['de_mean'] <= best_de)}",
            f"{corpus}: visibly wrong {o['bad_pct']} % vs best peer {best_bad} %: {ok(o['bad_pct'] <= best_bad)}",
            lost_check,
            f"{corpus}: median anchors {o['anchors_median']} = {o['anchors_median'] / best_anchors:.2f} x best "
            f"peer {best_anchors} (at most {limit} x): {ok(o['anchors_median'] <= limit * best_anchors)}",
            f"{corpus}: median s / picture {o['seconds_median']} = {o['seconds_median'] / fastest['seconds_median']:.2f}"
            f" x fastest peer {fastest['tool']} {fastest['seconds_median']} (at most 2 x): "
            f"{ok(o['seconds_median'] <= 2 * fastest['seconds_median'])}",
            f"{corpus}: one picture alone, median wall {o['seconds_median']} s vs fastest peer "
            f"{fastest['seconds_median']} s (at most 0.6 x): {ok(o['seconds_median'] <= 0.6 * fastest['seconds_median'])}",
            f"{corpus}: whole folder {r['folder']['seconds']} s vs fastest peer one by one {fastest_total} s: "
            f"{ok(r['folder']['rc'] == 0 and r['folder']['seconds'] < fastest_total)}",
            f"{corpus}: processor s / picture, whole folder {r['folder']['cpu_per_picture']} vs leanest peer "
            f"{leanest['tool']} {leanest['cpu_per_picture']} (at most 1 x): "
            f"{ok(r['folder']['cpu_per_picture'] <= leanest['cpu_per_picture'])}",
            f"{corpus}: peak resident memory of a conversion process {r['folder']['peak_mib']} MiB "
            f"(under 1536 MiB): {ok(r['folder']['peak_mib'] < 1536)}",
        ]
    table = '\n'.join(lines)
    text = table + '\n\n' + '\n'.join('- ' + c for c in checks) + '\n'
    print('\n' + text)
    with open(os.path.join(a.out, 'table.md'), 'w') as f:
        f.write(text)
    with open(os.path.join(a.out, 'report.json'), 'w') as f:
        json.dump(report, f, indent=1)


if __name__ == '__main__':
    main()
