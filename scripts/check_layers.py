#!/usr/bin/env python3
"""Checks that the includes under src/ follow the layer table (scripts/layers.toml).

Every file under the source root must belong to an entry of the table (its unit); the
entry's layer gives the file's layer. For every quoted include the check refuses
  - an include of a file from a later layer, or from a sibling layer (same rank);
  - two units that include each other (reported once per pair, one include line for each
    direction);
  - a file, or an included file, that belongs to no entry.
Exit status: 0 when there is no violation (one summary line on stdout), 1 when there is
some (each on stderr), 2 when the table itself cannot be used.

Usage: check_layers.py [--src DIR] [--table FILE]
"""

import argparse
import dataclasses
import pathlib
import posixpath
import re
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class TableError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Entry:
    """One row of the table: a folder ("a/b/"), a prefix ("a/b*") or a file stem ("a/b")."""

    text: str
    layer: str
    rank: int
    order: int  # position in the table, for a stable report order

    @property
    def length(self):
        return len(self.text.rstrip("*"))

    def matches(self, path):
        if self.text.endswith("/") or self.text.endswith("*"):
            return path.startswith(self.text.rstrip("*"))
        return posixpath.splitext(path)[0] == self.text

    def describe(self):
        return f"layer {self.layer} ({self.text})"


def load_table(path):
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise TableError(f"cannot read layer table {path}: {e}") from e
    layers = data.get("layer")
    if not isinstance(layers, list) or not layers:
        raise TableError(f"{path}: no [[layer]] tables")
    entries, names, seen = [], set(), {}
    for layer in layers:
        name, rank, texts = layer.get("name"), layer.get("rank"), layer.get("entries")
        if not isinstance(name, str) or not name:
            raise TableError(f"{path}: a layer without a name")
        if name in names:
            raise TableError(f"{path}: layer {name} is defined twice")
        names.add(name)
        if not isinstance(rank, int) or isinstance(rank, bool):
            raise TableError(f"{path}: layer {name} has no whole-number rank")
        if not isinstance(texts, list) or not texts:
            raise TableError(f"{path}: layer {name} has no entries")
        for text in texts:
            if (not isinstance(text, str) or not text.rstrip("*/") or text.startswith("/")
                    or "*" in text.rstrip("*") or text.endswith("**") or text.endswith("/*")):
                raise TableError(f"{path}: layer {name}: invalid entry {text!r}")
            if text.rstrip("*") in seen:
                raise TableError(f"{path}: entry {text!r} of layer {name} repeats "
                                 f"{seen[text.rstrip('*')]!r}")
            seen[text.rstrip("*")] = text
            entries.append(Entry(text, name, rank, len(entries)))
    return entries


def classify(entries, path):
    """The longest entry matching path, or None."""
    best = None
    for entry in entries:
        if entry.matches(path) and (best is None or entry.length > best.length):
            best = entry
    return best


def read_includes(file):
    """(line number, included text) of every quoted include of a file."""
    text = file.read_bytes().decode("utf-8", errors="replace")
    found = []
    for number, line in enumerate(text.splitlines(), start=1):
        m = INCLUDE.match(line)
        if m:
            found.append((number, m.group(1)))
    return found


def resolve(files, including, target):
    """The path below the source root that an include names, as the compiler finds it:
    beside the including file first, else from the source root."""
    beside = posixpath.normpath(posixpath.join(posixpath.dirname(including), target))
    if beside in files:
        return beside
    return posixpath.normpath(target)


def check(src, entries):
    """Returns (file count, include count, violation messages)."""
    files = sorted(p.relative_to(src).as_posix() for p in src.rglob("*") if p.is_file())
    file_set = set(files)
    violations = []
    wrong_way = []
    edges = {}  # (from unit, to unit) -> first (file, line, target)
    include_count = 0
    for path in files:
        unit = classify(entries, path)
        if unit is None:
            violations.append(f"{path}: belongs to no entry of the layer table")
        for line, target in read_includes(src / path):
            include_count += 1
            included = resolve(file_set, path, target)
            other = classify(entries, included)
            where = f'{path}:{line}: #include "{target}"'
            if other is None:
                violations.append(f"{where}: {included} belongs to no entry of the layer table")
                continue
            if unit is None or other == unit:
                continue
            if other.layer != unit.layer and other.rank >= unit.rank:
                why = "a later layer" if other.rank > unit.rank else "a sibling layer"
                wrong_way.append(f"{where}: {unit.describe()} must not include "
                                 f"{other.describe()}, {why}")
            edges.setdefault((unit, other), where)
    violations.extend(wrong_way)
    for (a, b), where in sorted(edges.items(), key=lambda kv: (kv[0][0].order, kv[0][1].order)):
        back = edges.get((b, a))
        if back is not None and a.order < b.order:
            violations.append(f"{a.describe()} and {b.describe()} include each other:\n"
                              f"  {where}\n  {back}")
    return len(files), include_count, violations


def main(argv=None):
    parser = argparse.ArgumentParser(description="Checks the include layering of the sources.")
    parser.add_argument("--src", type=pathlib.Path, default=ROOT / "src",
                        help="source root; includes are paths relative to it (default: src/)")
    parser.add_argument("--table", type=pathlib.Path, default=ROOT / "scripts" / "layers.toml",
                        help="layer table (default: scripts/layers.toml)")
    args = parser.parse_args(argv)
    if not args.src.is_dir():
        print(f"layers: source root {args.src} is not a directory", file=sys.stderr)
        return 2
    try:
        entries = load_table(args.table)
    except TableError as e:
        print(f"layers: {e}", file=sys.stderr)
        return 2
    file_count, include_count, violations = check(args.src, entries)
    if violations:
        for message in violations:
            print(message, file=sys.stderr)
        print(f"layers: {len(violations)} violation(s) in {file_count} files below {args.src}",
              file=sys.stderr)
        return 1
    print(f"layers: {file_count} files, {include_count} includes, no violation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
