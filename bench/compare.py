#!/usr/bin/env python3
"""Runs the qcpack benchmark suite and writes docs/performance.md and .png.

    python3 bench/compare.py --bench build/bench/bench/qcpack_bench \
        --corpus bench/corpus --markdown docs/performance.md --plot docs/performance.png

Steps: the suite with JSON output (medians of the repetitions); each row's
ratio to its reference and its target; the zstd and lz4 command-line tools
timed on the whole corpus tar beside packing the same file through the
library; the table, the details and the plot. --json FILE reuses the
output of an earlier run instead of running the suite again.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

MB = 1e6  # throughput is in decimal megabytes per second throughout

# (row, reference, target ratio, what is compared). A row meets its target
# when row / reference >= target.
OVERHEAD_3 = 1 / 1.03
COMPARISONS = [
    ("limit/checksum/1GiB", "limit/read64/1GiB", 0.90, "checksum vs sequential read, out of cache"),
    ("limit/checksum/64KiB", "limit/read64/64KiB", 0.90, "checksum vs sequential read, in cache"),
    ("pack/none/1GiB", "limit/checksum/1GiB", 0.95, "packing, no codecs, vs checksum"),
    ("unpack/none/1GiB", "ref/checksum-recorded/1GiB", 0.90, "unpacking, no codecs, vs checksum"),
    ("pack/none/streams-4KiB", "ref/checksum/streams-4KiB", None, "4 KiB streams packed vs checksum"),
    ("unpack/none/streams-4KiB", "ref/checksum/streams-4KiB", None, "4 KiB streams unpacked vs checksum"),
]
for _m in ("zstd3", "lz4"):
    for _c in ("mixed", "text"):
        if _c == "mixed":
            COMPARISONS += [
                (f"codec/{_m}/encode/plugin-direct/{_c}", f"codec/{_m}/encode/raw/{_c}", None,
                 f"plug-in Encode in place vs {_m} blocks"),
                (f"codec/{_m}/decode/plugin-direct/{_c}", f"codec/{_m}/decode/raw/{_c}", None,
                 f"plug-in Decode in place vs {_m} blocks"),
            ]
        COMPARISONS += [
            (f"codec/{_m}/encode/plugin/{_c}", f"codec/{_m}/encode/raw/{_c}", OVERHEAD_3,
             f"plug-in Encode vs {_m} blocks ({_c})"),
            (f"codec/{_m}/decode/plugin/{_c}", f"codec/{_m}/decode/raw/{_c}", OVERHEAD_3,
             f"plug-in Decode vs {_m} blocks ({_c})"),
            (f"pack/{_m}/{_c}", f"codec/{_m}/encode/plugin/{_c}", 0.90,
             f"packing with {_m} vs plug-in Encode ({_c})"),
            (f"unpack/{_m}/{_c}", f"codec/{_m}/decode/plugin/{_c}", 0.85,
             f"unpacking with {_m} vs plug-in Decode ({_c})"),
        ]
for _x in ("aes256gcm", "chacha20poly1305"):
    COMPARISONS += [
        (f"cipher/{_x}/encode/plugin/mixed", f"cipher/{_x}/encode/raw/mixed", None,
         f"cipher plug-in Encode vs EVP {_x}"),
        (f"cipher/{_x}/decode/plugin/mixed", f"cipher/{_x}/decode/raw/mixed", None,
         f"cipher plug-in Decode vs EVP {_x}"),
        (f"cipher/{_x}/encode/plugin-direct/mixed", f"cipher/{_x}/encode/raw/mixed", None,
         f"cipher plug-in Encode in place vs EVP {_x}"),
        (f"cipher/{_x}/decode/plugin-direct/mixed", f"cipher/{_x}/decode/raw/mixed", None,
         f"cipher plug-in Decode in place vs EVP {_x}"),
        (f"pack/{_x}/mixed", f"cipher/{_x}/encode/raw/mixed", 0.85, f"packing with {_x} vs EVP"),
        (f"unpack/{_x}/mixed", f"cipher/{_x}/decode/raw/mixed", 0.85, f"unpacking with {_x} vs EVP"),
        (f"pack/zstd3+{_x}/mixed", f"ref/zstd3+{_x}/encode/mixed", None,
         f"packing zstd3+{_x} vs codec and cipher alone"),
        (f"unpack/zstd3+{_x}/mixed", f"ref/zstd3+{_x}/decode/mixed", None,
         f"unpacking zstd3+{_x} vs codec and cipher alone"),
    ]
# How much the resident size may grow from the short to the long stream.
RSS_SLACK_MIB = 4.0


def run_suite(bench, repetitions, json_out, flt):
    # Repetitions of all rows are interleaved at random, so that a slow
    # spell of the machine falls on a row and its reference alike.
    cmd = [bench, f"--benchmark_repetitions={repetitions}",
           "--benchmark_report_aggregates_only=true",
           "--benchmark_enable_random_interleaving=true",
           f"--benchmark_out={json_out}", "--benchmark_out_format=json",
           "--benchmark_counters_tabular=false"]
    if flt:
        cmd.append(f"--benchmark_filter={flt}")
    print("+", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)


def load_rows(path):
    """name -> {'bps': bytes/s, 'counters': {...}, 'error': str|None} (medians)."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        row = {"bps": b.get("bytes_per_second"), "error": b.get("error_message") if b.get("error_occurred") else None,
               "counters": {k: v for k, v in b.items() if k in ("packed_fraction", "peak_rss_MiB", "stream_MiB")},
               "real_time": b.get("real_time"), "time_unit": b.get("time_unit")}
        rows[name] = row
    return data.get("context", {}), rows


def mbps(rows, name):
    r = rows.get(name)
    if r is None or r["error"] or not r["bps"]:
        return None
    return r["bps"] / MB


def fmt(v, digits=0):
    if v is None:
        return "—"
    return f"{v:,.{digits}f}"


def time_cmd(argv, stdout_path, runs):
    """Median wall time of runs of argv with stdout into stdout_path."""
    times = []
    for _ in range(runs):
        with open(stdout_path, "wb") as out:
            t0 = time.perf_counter()
            subprocess.run(argv, stdout=out, check=True)
            times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cli_comparison(bench, corpus, work, runs):
    """Wall time and size: zstd and lz4 tools vs packing through the library."""
    src = os.path.join(corpus, "mixed.tar")
    if not os.path.exists(src):
        return []
    size = os.path.getsize(src)
    os.makedirs(work, exist_ok=True)
    results = []
    # Read once so every tool starts with the file in the page cache.
    with open(src, "rb") as f:
        while f.read(1 << 24):
            pass

    def add(label, pack_argv, unpack_argv, packed_path, restored_path, via_stdout):
        if via_stdout:
            tp = time_cmd(pack_argv, packed_path, runs)
            tu = time_cmd(unpack_argv, restored_path, runs)
        else:
            tp = time_cmd(pack_argv, os.devnull, runs)
            tu = time_cmd(unpack_argv, os.devnull, runs)
        same = subprocess.run(["cmp", "-s", src, restored_path]).returncode == 0
        results.append({"label": label, "pack_s": tp, "unpack_s": tu,
                        "packed": os.path.getsize(packed_path), "plain": size, "roundtrip": same})

    tools = [("zstd -3 (zstd tool, 1 thread)", "zstd", ["-3", "-T1"]),
             ("lz4 -1 (lz4 tool)", "lz4", ["-1"])]
    for label, tool, opts in tools:
        if shutil.which(tool) is None:
            continue
        packed = os.path.join(work, "corpus." + tool)
        restored = os.path.join(work, "restored." + tool)
        add(label, [tool, "-q", "-c", *opts, src], [tool, "-q", "-d", "-c", packed], packed, restored, True)
    for label, method in (("qcpack 2750 zstd 3 (library)", "zstd3"), ("qcpack 2750 lz4 (library)", "lz4")):
        packed = os.path.join(work, f"corpus.{method}.qcp")
        restored = os.path.join(work, f"restored.{method}")
        try:
            add(label, [bench, f"--pack-file={src}", f"--out={packed}", f"--method={method}"],
                [bench, f"--unpack-file={packed}", f"--out={restored}"], packed, restored, False)
        except subprocess.CalledProcessError as e:
            print(f"warning: {label}: {e}", file=sys.stderr)
    # The outputs are large; only their sizes are kept.
    for name in os.listdir(work):
        if name.startswith(("corpus.", "restored.")):
            os.remove(os.path.join(work, name))
    return results


def scaling_rows(rows):
    """[(threads, pack MB/s, pack eff, raw MB/s, raw eff)]"""
    def series(prefix):
        out = {}
        for name, r in rows.items():
            if name.startswith(prefix) and "/threads:" in name and not r["error"] and r["bps"]:
                n = int(name.split("/threads:")[1].split("/")[0])
                out[n] = r["bps"] / MB
        return out
    pack = series("scale/pack/zstd3")
    raw = series("scale/raw/zstd3")
    result = []
    for n in sorted(set(pack) | set(raw)):
        pe = pack[n] / (n * pack[1]) if n in pack and 1 in pack else None
        re_ = raw[n] / (n * raw[1]) if n in raw and 1 in raw else None
        result.append((n, pack.get(n), pe, raw.get(n), re_))
    return result


def rss_rows(rows):
    """{mode: {stream MiB: peak MiB}}"""
    out = {}
    for name, r in rows.items():
        if not name.startswith("rss/") or r["error"]:
            continue
        _, mode, length = name.split("/")[:3]
        out.setdefault(mode, {})[int(length.replace("MiB", ""))] = r["counters"].get("peak_rss_MiB")
    return out


def machine_lines(context):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f"{kb / 1024 / 1024:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return [f"- Processor: {cpu}, {os.cpu_count()} logical CPUs, {context.get('cores', '?')} usable (`nproc`); memory {mem}",
            f"- Kernel {platform.release()}; compiler flags: Release (`-O3`), no `-march`",
            f"- Caches reported by the benchmark library: " +
            ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB" for c in context.get("caches", [])),
            f"- Run: {context.get('date', datetime.datetime.now().isoformat())}; load average at the start "
            + " / ".join(f"{v:.1f}" for v in context.get("load_avg", [])) +
            " (the machine is shared: other builds and tests may run beside the suite)",
            "- Google Benchmark " + ("from Debian (built as a debug library; it only times, the code timed is ours, built Release)"
                                     if context.get("library_build_type") == "debug" else "")]


def write_markdown(path, context, rows, cli, corpus, notes_path, repetitions):
    L = []
    L.append("# Performance")
    L.append("")
    L.append("Generated by `make bench` (`bench/run.sh` → `bench/compare.py`); do not edit by hand. "
             "Every figure is the median of "
             f"{repetitions} repetitions of a Google Benchmark row, in decimal MB/s of plain (unpacked) bytes. "
             "A row and its reference run in the same process on the same bytes, their repetitions "
             "interleaved at random with those of every other row.")
    L.append("")
    L.extend(machine_lines(context))
    manifest = os.path.join(corpus, "manifest.txt")
    if os.path.exists(manifest):
        with open(manifest) as f:
            lines = f.read().split("\n")
        L.append("- Corpus (`bench/make_corpus.sh`): " + "; ".join(
            f"`{l.split()[0]}` {int(l.split()[1]) / MB:.0f} MB" for l in lines[1:4] if len(l.split()) == 3))
    L.append("")
    L.append("## Targets")
    L.append("")
    L.append("| row | MB/s | reference | reference MB/s | ratio | target | met? |")
    L.append("| --- | ---: | --- | ---: | ---: | ---: | :---: |")
    met_count = [0, 0]
    for row, ref, target, what in COMPARISONS:
        a, b = mbps(rows, row), mbps(rows, ref)
        if row not in rows and ref not in rows:
            continue
        ratio = a / b if a and b else None
        if target is None:
            tgt, met = "—", "—"
        else:
            tgt = "overhead ≤ 3%" if target == OVERHEAD_3 else f"≥ {target:.2f}"
            if ratio is None:
                met = "n/a"
            else:
                ok = ratio >= target
                met = "yes" if ok else "**no**"
                met_count[0 if ok else 1] += 1
        err = rows.get(row, {}).get("error") or rows.get(ref, {}).get("error")
        if ratio is None and err:
            met = f"n/a ({err})"
        L.append(f"| `{row}` | {fmt(a)} | `{ref}` | {fmt(b)} | {fmt(ratio, 3)} | {tgt} | {met} |")
    # Scaling and memory carry their own kind of target.
    scale = scaling_rows(rows)
    for n, p, pe, r, re_ in scale:
        if n == 1:
            continue
        rel = pe / re_ if pe and re_ else None
        L.append(f"| `scale/pack/zstd3` ×{n} threads: efficiency {fmt(pe, 3)} | {fmt(p)} | raw zstd ×{n}: efficiency {fmt(re_, 3)} | {fmt(r)} | {fmt(rel, 3)} | — | — |")
    rss = rss_rows(rows)
    for mode, by_len in sorted(rss.items()):
        if mode == "idle" or len(by_len) < 2:
            continue
        short, long_ = min(by_len), max(by_len)
        ok = by_len[long_] is not None and by_len[short] is not None and by_len[long_] <= by_len[short] + RSS_SLACK_MIB
        met_count[0 if ok else 1] += 1
        L.append(f"| `rss/{mode}`: peak at {long_} MiB stream | {fmt(by_len[long_], 1)} MiB | peak at {short} MiB stream | "
                 f"{fmt(by_len[short], 1)} MiB | {fmt(by_len[long_] / by_len[short] if by_len[short] else None, 3)} | "
                 f"≤ +{RSS_SLACK_MIB:.0f} MiB | {'yes' if ok else '**no**'} |")
    L.append("")
    L.append(f"Targets met: {met_count[0]}, missed: {met_count[1]}. "
             "Ratios are row ÷ reference throughput; \"overhead ≤ 3%\" means a ratio of at least 1/1.03 = 0.971.")
    L.append("")

    L.append("## The limits")
    L.append("")
    L.append("| row | MB/s |")
    L.append("| --- | ---: |")
    for name in ("limit/read64/1GiB", "limit/memcpy/1GiB", "limit/checksum/1GiB",
                 "limit/read64/64KiB", "limit/memcpy/64KiB", "limit/checksum/64KiB"):
        if name in rows:
            L.append(f"| `{name}` | {fmt(mbps(rows, name))} |")
    L.append("")
    L.append("`read64` reads every 64-bit word in order (scalar, four chains); `memcpy` copies the same buffer; "
             "`checksum` is `QCXorChecksum::Update` in 1 MiB pieces (the whole buffer at 64 KiB).")
    L.append("")

    L.append("## Every row")
    L.append("")
    L.append("| row | MB/s | packed size |")
    L.append("| --- | ---: | ---: |")
    for name, r in rows.items():
        if name.startswith(("rss/", "scale/")):
            continue
        frac = r["counters"].get("packed_fraction")
        note = f" ({r['error']})" if r["error"] else ""
        L.append(f"| `{name}`{note} | {fmt(mbps(rows, name))} | {fmt(frac * 100, 1) + ' %' if frac else '—'} |")
    L.append("")
    L.append("Packed size: bytes handed to the host (packing rows) or replayed (unpacking rows) as a share of the plain bytes; "
             "for block rows, the codec's output.")
    L.append("")

    if scale:
        L.append("## Scaling")
        L.append("")
        L.append("N packers with compression 2750 (zstd level 3) on N threads, each packing its own 32 MiB slice of the "
                 "mixed corpus, beside zstd's own block calls on N threads over the same slices. "
                 "Efficiency = throughput with N threads ÷ (N × throughput with one).")
        L.append("")
        L.append("| threads | packing MB/s | packing efficiency | raw zstd MB/s | raw zstd efficiency |")
        L.append("| ---: | ---: | ---: | ---: | ---: |")
        for n, p, pe, r, re_ in scale:
            L.append(f"| {n} | {fmt(p)} | {fmt(pe, 3)} | {fmt(r)} | {fmt(re_, 3)} |")
        L.append("")

    if rss:
        L.append("## Memory")
        L.append("")
        L.append("Peak resident size (`VmHWM` of a fresh child process) while packing, or packing straight into "
                 "unpacking, a generated stream in 1 MiB Adds. `idle` is the child doing nothing: the baseline.")
        L.append("")
        lengths = sorted({l for v in rss.values() for l in v})
        L.append("| mode | " + " | ".join(f"{l} MiB stream" for l in lengths) + " |")
        L.append("| --- | " + " | ".join("---:" for _ in lengths) + " |")
        for mode, by_len in sorted(rss.items()):
            L.append(f"| `{mode}` | " + " | ".join(fmt(by_len.get(l), 1) + " MiB" if by_len.get(l) else "—" for l in lengths) + " |")
        L.append("")

    if cli:
        L.append("## Command-line tools")
        L.append("")
        L.append("The whole `mixed.tar` from the page cache to a file and back, wall time (median of 3). "
                 "The library rows are `qcpack_bench --pack-file` / `--unpack-file`: one stream, read and "
                 "written 1 MiB at a time, stored as every header and run of bytes the packer hands out.")
        L.append("")
        L.append("| tool | pack s | pack MB/s | unpack s | unpack MB/s | packed size | round trip |")
        L.append("| --- | ---: | ---: | ---: | ---: | ---: | :---: |")
        for c in cli:
            L.append(f"| {c['label']} | {c['pack_s']:.2f} | {c['plain'] / c['pack_s'] / MB:,.0f} | {c['unpack_s']:.2f} | "
                     f"{c['plain'] / c['unpack_s'] / MB:,.0f} | {c['packed'] / c['plain'] * 100:.1f} % | "
                     f"{'same bytes' if c['roundtrip'] else '**differs**'} |")
        L.append("")

    if notes_path and os.path.exists(notes_path):
        with open(notes_path) as f:
            L.append(f.read().rstrip())
        L.append("")
    L.append("## Running")
    L.append("")
    L.append("`make bench` (or `bash bench/run.sh build/bench`) builds, makes the corpus when it is missing, runs "
             "everything and rewrites this page and `docs/performance.png`. `bash bench/run.sh build/bench --quick` "
             "does the same on a 48 MB corpus with 3 repetitions. One group alone: "
             "`build/bench/bench/qcpack_bench --benchmark_filter='^pack/'`. Instruction profiles: `bash bench/profile.sh`.")
    L.append("")
    with open(path, "w") as f:
        f.write("\n".join(L))


def write_plot(path, rows):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = []  # (label, row MB/s, ref MB/s, ref label)
    for row, ref, target, what in COMPARISONS:
        if row.startswith("limit/"):
            continue
        a, b = mbps(rows, row), mbps(rows, ref)
        if a is None and b is None:
            continue
        groups.append((row, a, b, ref))
    if not groups:
        return
    fig, ax = plt.subplots(figsize=(11, 0.32 * len(groups) + 2.2))
    ys = list(range(len(groups)))
    h = 0.38
    ax.barh([y - h / 2 for y in ys], [g[1] or 0 for g in groups], height=h, color="#2b6cb0", label="row")
    ax.barh([y + h / 2 for y in ys], [g[2] or 0 for g in groups], height=h, color="#a0aec0", label="its reference")
    ax.set_yticks(ys)
    ax.set_yticklabels([g[0] for g in groups], fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("MB/s (log scale)")
    colors = {"limit/read64/1GiB": "#c53030", "limit/memcpy/1GiB": "#dd6b20", "limit/checksum/1GiB": "#2f855a"}
    for name, color in colors.items():
        v = mbps(rows, name)
        if v:
            ax.axvline(v, color=color, linestyle="--", linewidth=1, label=f"{name} {v:,.0f}")
    ax.legend(fontsize=7, loc="lower right")
    ax.set_title("qcpack throughput per configuration beside its reference and the memory limits", fontsize=9)
    ax.grid(axis="x", which="both", alpha=0.25)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--out-dir", default="build/bench/results")
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--filter", default="")
    ap.add_argument("--json", help="reuse this suite output instead of running the suite")
    ap.add_argument("--no-cli", action="store_true", help="skip the command-line tool comparison")
    ap.add_argument("--notes", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance_notes.md"))
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    json_path = args.json or os.path.join(args.out_dir, "suite.json")
    if not args.json:
        run_suite(args.bench, args.repetitions, json_path, args.filter)
    context, rows = load_rows(json_path)
    cli = [] if args.no_cli else cli_comparison(args.bench, args.corpus, os.path.join(args.out_dir, "cli"), 3)
    with open(os.path.join(args.out_dir, "cli.json"), "w") as f:
        json.dump(cli, f, indent=1)
    write_markdown(args.markdown, context, rows, cli, args.corpus, args.notes, args.repetitions)
    write_plot(args.plot, rows)
    print(f"wrote {args.markdown} and {args.plot}")


if __name__ == "__main__":
    main()
