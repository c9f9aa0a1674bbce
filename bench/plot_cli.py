#!/usr/bin/env python3
"""The plot of a run of bench/cli_peers.sh: size against the wall time of
packing (top) and of restoring (bottom), a panel per tree, one marker per
tool (the median of the rounds):

    python3 bench/plot_cli.py OUT_DIR PNG"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

from cli_results import PEERS, TREES, Results  # noqa: E402

PEER_STYLE = {  # marker, colour
    "zstdT1": ("o", "#1f77b4"), "zstdT0": ("o", "#6baed6"), "zstdlong": ("D", "#08519c"),
    "tarI": ("s", "#17becf"), "bsdtar": ("v", "#2ca02c"), "sqfs": ("^", "#ff7f0e"),
    "restic": ("P", "#9467bd"), "borg": ("X", "#8c564b"), "7z": ("h", "#7f7f7f"),
}
SIDE_COLOUR = {"before": "#d62728", "after": "#e377c2"}


def points(r, t):
    """(label, marker, colour, filled, size key, pack key, restore key) of every tool."""
    for s in r.sides:
        c = SIDE_COLOUR[s]
        q = f"qcpack {r.label(s)}"
        yield f"{q} -z", "*", c, True, s + ".pack", s + ".pack", s + ".unpack"
        yield f"{q} -z -j1", "*", c, False, s + ".pack", s + ".pack1", s + ".unpack1"
        if r.has(t, s + ".long"):
            yield f"{q} -z --long", "p", c, True, s + ".long", s + ".long", None
    for key, (label, pack, restore) in PEERS.items():
        marker, colour = PEER_STYLE[key]
        yield label, marker, colour, True, key, pack, restore


def main():
    r = Results(sys.argv[1])
    fig, axes = plt.subplots(2, len(TREES), figsize=(15, 9.5), sharey="col")
    handles = {}
    for col, t in enumerate(TREES):
        for row, what in enumerate(("pack", "restore")):
            ax = axes[row][col]
            for label, marker, colour, filled, size_key, pack, restore in points(r, t):
                key = pack if what == "pack" else restore
                if not key or not r.has(t, key) or (t, size_key) not in r.size:
                    continue
                h = ax.scatter(r.median(t, key), r.size[t, size_key] / 1e6, s=150 if marker == "*" else 70,
                               marker=marker, facecolors=colour if filled else "none",
                               edgecolors=colour, linewidths=1.5, zorder=3)
                handles.setdefault(label, h)
            ax.set_xscale("log")
            ax.xaxis.set_major_locator(LogLocator(subs=(1, 2, 3, 5)))
            ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
            ax.xaxis.set_minor_formatter(NullFormatter())
            ax.grid(True, which="both", alpha=0.3)
            ax.set_title(f"{t}: {what}", fontsize=12)
            ax.set_xlabel(f"wall time of {what}, s (median, log scale)")
            if col == 0:
                ax.set_ylabel("size of the archive, MB")
    fig.legend(handles.values(), handles.keys(), loc="lower center", ncol=4, fontsize=10,
               frameon=False, bbox_to_anchor=(0.5, 0.03))
    fig.text(0.5, 0.005, "restore: each archive by its own reader (qcpack unpack, zstd -d | tar -x,"
             " tar -I zstd -x, bsdtar -x, unsquashfs, restic restore, borg extract)",
             ha="center", fontsize=10, color="#444444")
    m = r.meta
    fig.suptitle(f"qcpack beside its peers: size against wall time, {m['cores']} cores,"
                 f" {m['rounds']} rounds (lower left is better)", fontsize=13)
    fig.tight_layout(rect=(0, 0.15, 1, 0.96))
    fig.savefig(sys.argv[2], dpi=90)


if __name__ == "__main__":
    main()
