#!/usr/bin/env python3
"""Writes the benchmark document (docs/BENCHMARKS.md): the prose of bench/BENCHMARKS.head.md, then
the tables of one run of scripts/bench.sh, then the rows whose target that run missed.

    benchmarks_doc.py --head bench/BENCHMARKS.head.md --out docs/BENCHMARKS.md REPORT...

Each REPORT is markdown as the benchmarks print it: the driver's report (a "## Benchmarks"
heading, the line that says when, where and how much, and one "### " section per table) and the
Python benchmarks' tables ("#### " sections). The sections keep their order; every table becomes
a "### " section under "## The tables of this run". A row is missed when its verdict (the last
column) says **missed**, and failed when its measurement failed.
"""

import argparse
import re
import sys
from typing import List, Tuple

TABLES_HEADING = "## The tables of this run"
MISSED_HEADING = "## Targets missed in this run"


def cells(row: str) -> List[str]:
    """The cells of a table row, with escaped bars kept as bars."""
    inner = row.strip()[1:-1]
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", inner)]


def tables_of(report: str) -> str:
    """The report's text under the document's own headings: its title dropped, tables at ###."""
    out = []
    for line in report.splitlines():
        if line.startswith("## ") and not line.startswith("### "):
            continue  # the driver's "## Benchmarks": the document has a heading of its own
        if line.startswith("#### "):
            line = line[1:]
        out.append(line)
    return "\n".join(out).strip("\n")


def findings(body: str) -> Tuple[List[str], List[str]]:
    """The rows that missed their target (as table rows) and the measurements that failed (as list
    items)."""
    missed: List[str] = []
    failed: List[str] = []
    title = ""
    header: List[str] = []
    for line in body.splitlines():
        if line.startswith("### "):
            title, header = line[4:].strip(), []
            continue
        if not line.startswith("|"):
            continue
        row = cells(line)
        if not header:
            header = row
            continue
        if all(set(cell) <= set("-:") for cell in row):
            continue  # the line under the header
        if len(row) > 1 and row[1].startswith("failed:"):
            failed.append(f"- **{title}**: {row[0]} {row[1]}")
            continue
        if header[-1] != "Verdict" or "missed" not in row[-1]:
            continue
        what, ours, reference, ratio, target = (row + [""] * 6)[:5]
        fields = (title, what, ours, reference, ratio, target)
        missed.append("| " + " | ".join(field.replace("|", "\\|") for field in fields) + " |")
    return missed, failed


def document(head: str, reports: List[str]) -> str:
    body = "\n\n".join(part for part in (tables_of(r) for r in reports) if part)
    missed, failed = findings(body)
    out = [head.rstrip("\n"), "", TABLES_HEADING, "", body, "", MISSED_HEADING, ""]
    if missed:
        out.append(f"{len(missed)} rows of this run missed their target:")
        out.append("")
        out.append("| Table | Measured | Ours | Floor or peer (same run) | Ratio | Target |")
        out.append("|---|---|---:|---:|---:|---:|")
        out.extend(missed)
    else:
        out.append("Every target of this run was met.")
    if failed:
        out += ["", "Measurements that failed in this run:", ""]
        out.extend(failed)
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--head", required=True, help="the prose that comes first")
    parser.add_argument("--out", required=True, help="the document to write")
    parser.add_argument("reports", nargs="+", help="the benchmarks' markdown, in order")
    options = parser.parse_args()
    with open(options.head, encoding="utf-8") as f:
        head = f.read()
    reports = []
    for path in options.reports:
        with open(path, encoding="utf-8") as f:
            reports.append(f.read())
    text = document(head, reports)
    with open(options.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"bench: wrote {options.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
