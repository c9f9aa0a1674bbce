#!/usr/bin/env python3
"""Runs the qcpack benchmark suite and writes docs/performance.md and .png.

    python3 bench/compare.py --bench build/bench/bench/qcpack_bench \
        --corpus bench/corpus --markdown docs/performance.md --plot docs/performance.png

Steps: the suite with JSON output (medians of the repetitions); each row's
ratio to its reference and its target; the zstd and lz4 command-line tools
timed on the whole corpus tar beside packing the same file through the
library; the table, the details and the plot. --json FILE reuses the
output of an earlier run (and the tool timings beside it in --out-dir)
instead of running the suite again.

Every benchmark of the suite measures several variants in alternation
(see RunAlternating in bench/bench_common.h) and reports each variant's
MB/s as a counter named after it, and the ratios asked for as counters
"row/reference".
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

# (benchmark, row, reference, target ratio, what is compared). Row and
# reference are variants measured in alternation inside one benchmark; the
# ratio is the median over repetitions of row / reference. A row meets its
# target when the ratio is at least the target; None: shown, no target.
OVERHEAD_3 = 1 / 1.03
COMPARISONS = [
    ("limits/1GiB", "checksum", "read64", 0.90, "checksum vs sequential 64-bit read, out of cache"),
    ("limits/1GiB", "checksum", "read256", None, "checksum vs 32-byte vector read, out of cache"),
    ("limits/64KiB", "checksum", "read64", 0.90, "checksum vs sequential 64-bit read, in cache"),
    ("limits/64KiB", "checksum", "read256", None, "checksum vs 32-byte vector read, in cache"),
    ("none/1GiB", "pack", "checksum", 0.95, "packing, no codecs, vs checksum"),
    ("none/1GiB", "unpack", "checksum-recorded", 0.90, "unpacking, no codecs, vs checksum"),
    ("none/streams-4KiB", "pack", "checksum", None, "4 KiB streams packed vs checksum"),
    ("none/streams-4KiB", "unpack", "checksum", None, "4 KiB streams unpacked vs checksum"),
]
for _m in ("zstd3", "lz4"):
    for _c in ("mixed", "text"):
        COMPARISONS += [
            (f"compress/{_m}/{_c}", "plugin", "raw", OVERHEAD_3, "plug-in Encode vs the codec's own call"),
            (f"compress/{_m}/{_c}", "plugin-direct", "raw", None, "plug-in Encode in place vs the codec's own call"),
            (f"compress/{_m}/{_c}", "pack", "plugin", 0.90, "packing vs plug-in Encode"),
            (f"compress/{_m}/{_c}", "pack", "raw", None, "packing vs the codec's own call"),
            (f"decompress/{_m}/{_c}", "plugin", "raw", OVERHEAD_3, "plug-in Decode vs the codec's own call"),
            (f"decompress/{_m}/{_c}", "plugin-direct", "raw", None, "plug-in Decode in place vs the codec's own call"),
            (f"decompress/{_m}/{_c}", "unpack", "plugin", 0.85, "unpacking vs plug-in Decode"),
            (f"decompress/{_m}/{_c}", "unpack", "raw", None, "unpacking vs the codec's own call"),
        ]
# AES-256-GCM, the cipher most archives use, is held to more.
AEAD_TARGET = {"aes256gcm": 0.95, "chacha20poly1305": 0.85}
for _x in ("aes256gcm", "chacha20poly1305"):
    COMPARISONS += [
        (f"encrypt/{_x}/mixed", "pack", "raw", AEAD_TARGET[_x], "packing vs the EVP AEAD calls"),
        (f"encrypt/{_x}/mixed", "plugin", "raw", None, "cipher Encode vs the EVP AEAD calls"),
        (f"encrypt/{_x}/mixed", "plugin-direct", "raw", None, "cipher Encode in place vs the EVP AEAD calls"),
        (f"encrypt/{_x}/mixed", "pack", "plugin", None, "packing vs cipher Encode"),
        (f"decrypt/{_x}/mixed", "unpack", "raw", AEAD_TARGET[_x], "unpacking vs the EVP AEAD calls"),
        (f"decrypt/{_x}/mixed", "plugin", "raw", None, "cipher Decode vs the EVP AEAD calls"),
        (f"decrypt/{_x}/mixed", "plugin-direct", "raw", None, "cipher Decode in place vs the EVP AEAD calls"),
        (f"decrypt/{_x}/mixed", "unpack", "plugin", None, "unpacking vs cipher Decode"),
        (f"compress+encrypt/zstd3+{_x}/mixed", "pack", "separately", None,
         "packing with both vs codec and cipher alone"),
        (f"decrypt+decompress/zstd3+{_x}/mixed", "unpack", "separately", None,
         "unpacking with both vs cipher and codec alone"),
    ]
for _x in ("aes256gcm", "chacha20poly1305"):
    for _s, _t in (("4MiB", 0.97), ("64KiB", 0.90)):
        COMPARISONS += [
            (f"recipients/{_x}/streams-{_s}", "pack-recipient", "pack-key", _t,
             "packing to one recipient vs the same AEAD under a symmetric key"),
            (f"recipients/{_x}/streams-{_s}", "unpack-recipient", "unpack-key", _t,
             "unpacking with an identity vs the same AEAD under a symmetric key"),
        ]
# Counters of the recipient rows that are sizes and counts, not MB/s, with
# their bound (None: shown, no bound).
RECIPIENT_COUNTS = [
    ("key_block_bytes", "bytes a stream's first piece carries for one recipient", 128 + 64),
    ("per_recipient_bytes", "bytes each further recipient adds to it", 64),
    ("vs_key_bytes_per_stream", "bytes a stream stores more than under the symmetric key", None),
    ("agreements_per_packer", "key agreements of a packer of one recipient, at set-up", 1),
    ("agreements_per_unpacker", "key agreements of one unpacker over the stored sequence", 1),
]
# How much the resident size may grow from the short to the long stream.
RSS_SLACK_MIB = 4.0
# Keys of a benchmark's JSON entry that are not its counters.
NOT_COUNTERS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                "repetitions", "repetition_index", "threads", "aggregate_name", "aggregate_unit",
                "iterations", "real_time", "cpu_time", "time_unit", "error_occurred",
                "error_message", "bytes_per_second", "items_per_second", "label"}


def run_suite(bench, repetitions, json_out, flt):
    # Repetitions of all benchmarks are interleaved at random on top of the
    # alternation inside each.
    cmd = [bench, f"--benchmark_repetitions={repetitions}",
           "--benchmark_report_aggregates_only=true",
           "--benchmark_enable_random_interleaving=true",
           f"--benchmark_out={json_out}", "--benchmark_out_format=json",
           "--benchmark_counters_tabular=true"]
    if flt:
        cmd.append(f"--benchmark_filter={flt}")
    print("+", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)


def load_rows(path):
    """name -> {'c': {counter: median}, 'cv': {counter: cv}, 'error': str|None}, the
    name without the "/iterations:N" the library adds."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        name = "/".join(p for p in name.split("/") if not p.startswith("iterations:"))
        kind = b.get("aggregate_name") if b.get("run_type") == "aggregate" else "median"
        if kind not in ("median", "cv"):
            continue
        row = rows.setdefault(name, {"c": {}, "cv": {}, "error": None})
        if b.get("error_occurred"):
            row["error"] = b.get("error_message")
        counters = {k: v for k, v in b.items() if k not in NOT_COUNTERS and isinstance(v, (int, float))}
        row["c" if kind == "median" else "cv"].update(counters)
    return data.get("context", {}), rows


def benchmark_order(name):
    """Sort key: the order in which COMPARISONS names the benchmarks, then the rest."""
    order = []
    for bench, *_ in COMPARISONS:
        if bench not in order:
            order.append(bench)
    return (order.index(name) if name in order else len(order), name)


def counter(rows, name, key):
    r = rows.get(name)
    if r is None or r["error"]:
        return None
    return r["c"].get(key)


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
    """[(threads, pack MB/s, pack eff, raw MB/s, raw eff, pack/raw)]: aggregate MB/s."""
    per = {}
    for name, r in rows.items():
        if name.startswith("scale/zstd3") and "threads:" in name and not r["error"]:
            n = int(name.split("threads:")[1].split("/")[0])
            per[n] = r["c"]
    if 1 not in per:
        return []
    out = []
    for n in sorted(per):
        c = per[n]
        p, r = c.get("pack"), c.get("raw")
        pe = p / per[1]["pack"] if p and per[1].get("pack") else None
        re_ = r / per[1]["raw"] if r and per[1].get("raw") else None
        out.append((n, p * n if p else None, pe, r * n if r else None, re_, c.get("pack/raw")))
    return out


def rss_rows(rows):
    """{mode: {stream MiB: peak MiB}}"""
    out = {}
    for name, r in rows.items():
        if not name.startswith("rss/") or r["error"]:
            continue
        _, mode, length = name.split("/")[:3]
        out.setdefault(mode, {})[int(length.replace("MiB", ""))] = r["c"].get("peak_rss_MiB")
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
             "Throughput is in decimal MB/s of plain (unpacked) bytes. Each benchmark measures a row and "
             "its references in alternation on the same bytes, step by step (1 MiB, the size of the "
             "packer's Adds, or 64 KiB blocks for the cache limits), each variant timed on its own, so a "
             f"slow spell of the machine falls on all of them alike. Figures are medians of {repetitions} "
             "repetitions, interleaved at random across benchmarks; a ratio is the median of the "
             "per-repetition ratios, and its spread the coefficient of variation over the repetitions.")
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
    L.append("| benchmark | row | MB/s | reference | MB/s | ratio | spread | target | met? |")
    L.append("| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | :---: |")
    met = [0, 0]
    for bench, row, ref, target, what in COMPARISONS:
        if bench not in rows:
            continue
        a, b = counter(rows, bench, row), counter(rows, bench, ref)
        ratio = counter(rows, bench, f"{row}/{ref}")
        if ratio is None and a and b:
            ratio = a / b
        cv = rows[bench]["cv"].get(f"{row}/{ref}")
        if target is None:
            tgt, ok = "—", "—"
        else:
            tgt = "overhead ≤ 3%" if target == OVERHEAD_3 else f"≥ {target:.2f}"
            if ratio is None:
                ok = "n/a"
            else:
                good = ratio >= target
                ok = "yes" if good else "**no**"
                met[0 if good else 1] += 1
        if rows[bench]["error"]:
            ok = f"n/a ({rows[bench]['error']})"
        L.append(f"| `{bench}` | {row} | {fmt(a)} | {ref} | {fmt(b)} | {fmt(ratio, 3)} | "
                 f"{fmt(cv * 100 if cv is not None else None, 1)}{' %' if cv is not None else ''} | {tgt} | {ok} |")
    scale = scaling_rows(rows)
    for n, p, pe, r, re_, pr in scale:
        if n == 1:
            continue
        L.append(f"| `scale/zstd3` ×{n} threads | pack, efficiency {fmt(pe, 3)} | {fmt(p)} | "
                 f"raw zstd, efficiency {fmt(re_, 3)} | {fmt(r)} | {fmt(pe / re_ if pe and re_ else None, 3)} | — | — | — |")
    rss = rss_rows(rows)
    for mode, by_len in sorted(rss.items()):
        if mode == "idle" or len(by_len) < 2:
            continue
        short, long_ = min(by_len), max(by_len)
        good = by_len[long_] is not None and by_len[short] is not None and by_len[long_] <= by_len[short] + RSS_SLACK_MIB
        met[0 if good else 1] += 1
        L.append(f"| `rss/{mode}` | peak, {long_} MiB stream | {fmt(by_len[long_], 1)} MiB | peak, {short} MiB stream | "
                 f"{fmt(by_len[short], 1)} MiB | {fmt(by_len[long_] / by_len[short] if by_len[short] else None, 3)} | — | "
                 f"≤ +{RSS_SLACK_MIB:.0f} MiB | {'yes' if good else '**no**'} |")
    L.append("")
    L.append(f"Targets met: {met[0]}, missed: {met[1]}. A ratio is row ÷ reference; \"overhead ≤ 3%\" "
             "means a ratio of at least 1/1.03 = 0.971. Scaling: efficiency with N threads = per-thread "
             "MB/s with N ÷ MB/s with one; its ratio column is packing's efficiency ÷ raw zstd's.")
    L.append("")
    L.append("Variants: `raw` is the codec's or OpenSSL's own call on the pieces the packer cuts; `plugin` "
             "the built-in plug-in's Encode/Decode after the copy into its input buffer (as the stages do "
             "it); `plugin-direct` the same on the caller's bytes in place; `pack`/`unpack` the whole "
             "library (one stream in 1 MiB Adds; its recording replayed); `separately` the codec and the "
             "cipher plug-ins one after the other on each frame.")
    L.append("")

    L.append("## Every variant")
    L.append("")
    L.append("| benchmark | variant | MB/s | spread |")
    L.append("| --- | --- | ---: | ---: |")
    for name in sorted(rows, key=benchmark_order):
        r = rows[name]
        if name.startswith(("rss/", "scale/")):
            continue
        if r["error"]:
            L.append(f"| `{name}` | ({r['error']}) | — | — |")
            continue
        for key, v in sorted(r["c"].items()):
            if "/" in key or key.endswith("fraction") or key in dict((c[0], c) for c in RECIPIENT_COUNTS):
                continue
            cv = r["cv"].get(key)
            L.append(f"| `{name}` | {key} | {fmt(v)} | {fmt(cv * 100 if cv is not None else None, 1)} % |")
        for key in ("packed_fraction", "raw_packed_fraction"):
            if key in r["c"]:
                L.append(f"| `{name}` | {key.replace('_', ' ')} | {r['c'][key] * 100:.1f} % | |")
    L.append("")

    recipient_rows = [n for n in sorted(rows, key=benchmark_order) if n.startswith("recipients/") and not rows[n]["error"]]
    if recipient_rows:
        L.append("## Recipients")
        L.append("")
        L.append("Encryption 3 and 4 (AES-256-GCM and ChaCha20-Poly1305 to X25519 recipients) against 1 and 2 "
                 "(the same AEAD under a symmetric key), 64 MiB of the mixed corpus in streams of 4 MiB or 64 KiB, "
                 "one packer and one unpacker for the whole run; throughput is in the targets above. What the "
                 "recipient cipher stores and computes besides:")
        L.append("")
        L.append("| benchmark | " + " | ".join(f"{what} (at most {b})" if b is not None else what
                                              for _, what, b in RECIPIENT_COUNTS) + " |")
        L.append("| --- | " + " | ".join("---:" for _ in RECIPIENT_COUNTS) + " |")
        for name in recipient_rows:
            L.append(f"| `{name}` | " + " | ".join(fmt(rows[name]["c"].get(k)) for k, _, _ in RECIPIENT_COUNTS) + " |")
        L.append("")

    if scale:
        L.append("## Scaling")
        L.append("")
        L.append("N packers with compression 2750 (zstd level 3) on N threads, each packing its own 32 MiB slice "
                 "of the mixed corpus in alternation with zstd's own calls on the same pieces. MB/s is the sum "
                 "over the threads.")
        L.append("")
        L.append("| threads | packing MB/s | packing efficiency | raw zstd MB/s | raw zstd efficiency | packing ÷ raw |")
        L.append("| ---: | ---: | ---: | ---: | ---: | ---: |")
        for n, p, pe, r, re_, pr in scale:
            L.append(f"| {n} | {fmt(p)} | {fmt(pe, 3)} | {fmt(r)} | {fmt(re_, 3)} | {fmt(pr, 3)} |")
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
        L.append("The whole `mixed.tar` from the page cache to a file and back, wall time (median of 3 runs, "
                 "not alternated). The library rows are `qcpack_bench --pack-file` / `--unpack-file`: one "
                 "stream, read and written 1 MiB at a time, stored as every header and run of bytes the "
                 "packer hands out.")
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
             "does the same on a 48 MB corpus with 3 repetitions. One benchmark alone: "
             "`build/bench/bench/qcpack_bench --benchmark_filter='^encrypt/' --benchmark_counters_tabular=true`. "
             "Instruction profiles: `bash bench/profile.sh`.")
    L.append("")
    with open(path, "w") as f:
        f.write("\n".join(L))


def write_plot(path, rows):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    order = [n for n in sorted(rows, key=benchmark_order)
             if not n.startswith(("rss/", "scale/", "limits/")) and not rows[n]["error"]]
    bars = []  # (benchmark, variant, MB/s)
    for name in order:
        for key, v in sorted(rows[name]["c"].items()):
            if "/" in key or key.endswith("fraction") or not v:
                continue
            bars.append((name, key, v))
    if not bars:
        return
    colors = {"raw": "#a0aec0", "plugin": "#63b3ed", "plugin-direct": "#90cdf4", "pack": "#2b6cb0",
              "unpack": "#2c5282", "checksum": "#68d391", "checksum-recorded": "#9ae6b4",
              "separately": "#cbd5e0"}
    fig, ax = plt.subplots(figsize=(13, 0.17 * len(bars) + 2.4))
    ys = list(range(len(bars)))
    ax.barh(ys, [b[2] for b in bars], color=[colors.get(b[1], "#718096") for b in bars], height=0.8)
    ax.set_yticks(ys)
    ax.set_yticklabels([f"{b[0]}  {b[1]}" for b in bars], fontsize=6)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("MB/s (log scale)")
    limits = {"read64": "#c53030", "read256": "#9b2c2c", "memcpy": "#dd6b20", "checksum": "#2f855a"}
    for key, color in limits.items():
        v = counter(rows, "limits/1GiB", key)
        if v:
            ax.axvline(v, color=color, linestyle="--", linewidth=1, label=f"{key}, 1 GiB out of cache: {v:,.0f}")
    from matplotlib.patches import Patch
    handles = ax.get_legend_handles_labels()[0] + [Patch(color=c, label=k) for k, c in colors.items()]
    ax.legend(handles=handles, fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    ax.set_title("qcpack: throughput of each variant beside the memory limits", fontsize=9)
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
    cli_json = os.path.join(args.out_dir, "cli.json")
    if args.no_cli:
        cli = []
    elif args.json and os.path.exists(cli_json):
        with open(cli_json) as f:  # an earlier run's, beside its suite output
            cli = json.load(f)
    else:
        cli = cli_comparison(args.bench, args.corpus, os.path.join(args.out_dir, "cli"), 3)
    with open(cli_json, "w") as f:
        json.dump(cli, f, indent=1)
    write_markdown(args.markdown, context, rows, cli, args.corpus, args.notes, args.repetitions)
    write_plot(args.plot, rows)
    print(f"wrote {args.markdown} and {args.plot}")


if __name__ == "__main__":
    main()
