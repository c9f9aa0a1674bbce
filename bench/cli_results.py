"""Reads the output folder of bench/cli_peers.sh: runs, sizes and meta."""
import collections
import os
import statistics

TREES = ("include", "large", "share")

# key: (label, pack key, restore key) of each peer; a key of None: not run.
PEERS = collections.OrderedDict([
    ("zstdT1", ("tar | zstd -3 -T1", "zstdT1", "zstdT1.x")),
    ("zstdT0", ("tar | zstd -3 -T0", "zstdT0", None)),
    ("zstdlong", ("tar | zstd -3 -T0 --long=27", "zstdlong", None)),
    ("tarI", ("tar -I 'zstd -3 -T0'", "tarI", "tarI.x")),
    ("bsdtar", ("bsdtar --zstd (level 3, a thread per core)", "bsdtar", "bsdtar.x")),
    ("sqfs", ("squashfs (zstd -3, all cores)", "sqfs", "sqfs.x")),
    ("restic", ("restic (auto)", "restic", "restic.x")),
    ("borg", ("borg (zstd,3, unencrypted)", "borg", "borg.x")),
    ("7z", ("7z -mx=5 (LZMA2, all threads, size only)", "7z", None)),
])
# The peers a user picks for speed on all cores (7z packs for size only).
FAST_PACK = ("zstdT0", "zstdlong", "tarI", "bsdtar", "sqfs", "restic", "borg")
FAST_RESTORE = ("zstdT1.x", "tarI.x", "bsdtar.x", "sqfs.x", "restic.x", "borg.x")
SHORT = {"zstdT0": "tar | zstd -T0", "zstdlong": "zstd --long", "tarI": "tar -I zstd",
         "bsdtar": "bsdtar", "sqfs": "squashfs", "restic": "restic", "borg": "borg",
         "zstdT1.x": "zstd -d | tar -x", "tarI.x": "tar -I zstd -x", "bsdtar.x": "bsdtar -x",
         "sqfs.x": "unsquashfs", "restic.x": "restic restore", "borg.x": "borg extract"}


class Results:
    def __init__(self, folder):
        self.wall = collections.defaultdict(list)  # (tree, key) -> seconds of each run
        self.rss = collections.defaultdict(list)  # (tree, key) -> peak KiB of each run
        self.size = {}  # (tree, key) -> bytes
        self.meta = collections.OrderedDict()
        with open(os.path.join(folder, "runs.tsv")) as f:
            for line in f:
                _, tree, key, usec, kib = line.rstrip("\n").split("\t")
                self.wall[tree, key].append(int(usec) / 1e6)
                self.rss[tree, key].append(int(kib))
        with open(os.path.join(folder, "sizes.tsv")) as f:
            for line in f:
                tree, key, n = line.rstrip("\n").split("\t")
                self.size[tree, key] = int(n)
        with open(os.path.join(folder, "meta.tsv")) as f:
            for line in f:
                key, value = line.rstrip("\n").split("\t", 1)
                self.meta[key] = value
        self.sides = [s for s in ("before", "after") if "binary." + s in self.meta]

    def label(self, side):
        return self.meta.get("label." + side, side)

    def has(self, tree, key):
        return bool(self.wall.get((tree, key)))

    def min(self, tree, key):
        return min(self.wall[tree, key])

    def median(self, tree, key):
        # The lower median of an even count, so that it is one of the runs.
        v = sorted(self.wall[tree, key])
        return v[(len(v) - 1) // 2]

    def peak_mib(self, tree, key):
        return max(self.rss[tree, key]) / 1024

    def runs(self, tree, key):
        return len(self.wall.get((tree, key), ()))

    def fastest(self, tree, keys, stat):
        """The key among KEYS with the least STAT (min or median), and that figure."""
        have = [k for k in keys if self.has(tree, k)]
        best = min(have, key=lambda k: stat(tree, k))
        return best, stat(tree, best)


def median_of(values):
    return statistics.median(values)
