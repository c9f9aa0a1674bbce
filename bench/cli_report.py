#!/usr/bin/env python3
"""Markdown tables of a run of bench/cli_peers.sh, from its output folder:

    python3 bench/cli_report.py OUT_DIR

The ratios against the goals, a column per tree and binary (an "after"
column of dots when the run had one binary), the machine and the load, and
the absolute figures of every tool on every tree."""
import sys

from cli_results import FAST_PACK, FAST_RESTORE, PEERS, SHORT, TREES, Results


def ratio_rows(r):
    """(label, goal, function(tree, side) -> cell) of every ratio."""
    def size(key_a, key_b):
        def cell(t, s):
            a, b = r.size.get((t, s + "." + key_a)), r.size.get((t, key_b))
            return f"{a / b:.3f}" if a and b else "n/a"
        return cell

    def size_backups(t, s):
        a = r.size.get((t, s + ".pack"))
        return ", ".join(f"{a / r.size[t, k]:.3f}" if (t, k) in r.size else "n/a"
                         for k in ("restic", "borg"))

    def wall(key, peers):
        def cell(t, s):
            k = s + "." + key
            if not r.has(t, k):
                return "n/a"
            if isinstance(peers, str):
                return f"{r.min(t, k) / r.min(t, peers):.2f} / {r.median(t, k) / r.median(t, peers):.2f}"
            best_min = r.fastest(t, peers, r.min)[1]
            best, best_median = r.fastest(t, peers, r.median)
            name = SHORT[best].replace("|", "\\|")
            return f"{r.min(t, k) / best_min:.2f} / {r.median(t, k) / best_median:.2f} ({name})"
        return cell

    def memory(*keys):
        def cell(t, s):
            if not all(r.has(t, s + "." + k) for k in keys):
                return "n/a"
            return " / ".join(f"{r.peak_mib(t, s + '.' + k):.0f}" for k in keys)
        return cell

    return [
        ("size, `pack -z` / `tar \\| zstd -3`", "≤ 0.95", size("pack", "zstdT1")),
        ("size, `pack -z --long` / `tar \\| zstd -3 --long=27`", "≤ 1.00", size("long", "zstdlong")),
        ("size, `pack -z` / restic, borg", "≤ 0.90", size_backups),
        ("wall, `pack -z` all cores / the fastest peer", "≤ 0.80", wall("pack", FAST_PACK)),
        ("wall, `pack -z -j1` / `tar \\| zstd -3 -T1`", "≤ 0.95", wall("pack1", "zstdT1")),
        ("wall, restore all cores / the fastest peer", "≤ 0.80", wall("unpack", FAST_RESTORE)),
        ("wall, `list` / `unsquashfs -l`", "≤ 1.5", wall("list", "sqfslist")),
        ("wall, one small file by name / `unsquashfs` of it", "≤ 2.0", wall("one", "sqfsone")),
        ("peak memory, restore all cores / `-j1` (MiB)", "≤ 128 / 32", memory("unpack", "unpack1")),
        ("peak memory, `pack -z --long` all cores (MiB)", "≤ 512", memory("long")),
    ]


def ratio_table(r):
    sides = r.sides if len(r.sides) == 2 else r.sides + ["after"]
    head = "| ratio | goal |" + "".join(f" {t}: {r.label(s) if s in r.sides else s} |"
                                        for t in TREES for s in sides)
    lines = [head, "|---|---|" + "---|" * (len(TREES) * len(sides))]
    for label, goal, cell in ratio_rows(r):
        cells = "".join(f" {cell(t, s) if s in r.sides else '…'} |" for t in TREES for s in sides)
        lines.append(f"| {label} | {goal} |{cells}")
    return "\n".join(lines)


def seconds(r, t, k):
    if not r.has(t, k):
        return ""
    if r.runs(t, k) == 1:
        return f"{r.min(t, k):.2f} (1 run)"
    return f"{r.min(t, k):.2f} / {r.median(t, k):.2f}"


def millis(r, t, k):
    return f"{1000 * r.min(t, k):.1f} / {1000 * r.median(t, k):.1f}" if r.has(t, k) else ""


def mib(r, t, k):
    return f"{r.peak_mib(t, k):.0f}" if r.has(t, k) else ""


def absolute_table(r, t):
    zst = r.size[t, "zstdT1"]
    lines = [
        f"**{t}** ({int(r.meta['files.' + t]):,} files, tar {r.size[t, 'tar']:,} bytes;"
        f" one file: `{r.meta['small.' + t]}`)",
        "",
        "| tool | size (bytes) | / `tar \\| zstd -3` | pack s | pack MiB | restore s | restore MiB"
        " | list ms | one file ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def row(label, size_key, pack, restore=None, listing=None, one=None):
        n = r.size.get((t, size_key)) if size_key else None
        lines.append(
            f"| {label} | {f'{n:,}' if n else ''} | {f'{n / zst:.3f}' if n else ''}"
            f" | {seconds(r, t, pack)} | {mib(r, t, pack)}"
            f" | {seconds(r, t, restore) if restore else ''} | {mib(r, t, restore) if restore else ''}"
            f" | {millis(r, t, listing) if listing else ''} | {millis(r, t, one) if one else ''} |")

    for s in r.sides:
        q = f"qcpack {r.label(s)}"
        row(f"{q} `-z`", s + ".pack", s + ".pack", s + ".unpack", s + ".list", s + ".one")
        row(f"{q} `-z -j1`", None, s + ".pack1", s + ".unpack1")
        if r.has(t, s + ".long"):
            row(f"{q} `-z --long`", s + ".long", s + ".long")
    for key, (label, pack, restore) in PEERS.items():
        label = label.replace("|", "\\|")
        if key == "sqfs":
            row(label, key, pack, restore, "sqfslist", "sqfsone")
        elif (t, key) in r.size:
            row(label, key, pack, restore)
    return "\n".join(lines)


def machine(r):
    m = r.meta
    loads = [m[k] for k in m if k.startswith("load.")]
    tools = ", ".join(f"{k[5:]} {v}" if v.startswith("v") else v.strip()
                      for k, v in m.items() if k.startswith("tool."))
    return "\n".join([
        f"Machine: {m['cores']} cores ({m['cpu']}), {int(m['memory_kib']) / 2**20:.1f} GiB of memory;"
        f" {m['rounds']} rounds from {m['started']} to {m['finished']}"
        + (f" (restic and borg: {m['slow_rounds']})" if m['slow_rounds'] != m['rounds'] else "") + ".",
        "Load average (1, 5, 15 minutes) before each round: " + "; ".join(loads) + ".",
        "Binaries: " + "; ".join(f"{r.label(s)}: {m['version.' + s]}"
                                 + ("" if m['long.' + s] == "1" else " (no `--long`)") for s in r.sides) + ".",
        "Peers: " + tools + ".",
    ])


def main():
    r = Results(sys.argv[1])
    print(machine(r))
    print()
    print("Wall ratios: ratio of the minima / ratio of the medians of the rounds;"
          " the fastest peer is named by its median.")
    print()
    print(ratio_table(r))
    for t in TREES:
        print()
        print(absolute_table(r, t))


if __name__ == "__main__":
    main()
