#!/usr/bin/env python3
"""Checks that the manual page lists what `tarnwick-gui --help` prints: the same
options in the same order, with the same value names, each entry opening with
the help text and naming the default.

Usage: manpage_test.py TARNWICK_GUI MAN_PAGE   (the page may be gzipped)
"""

import gzip
import re
import subprocess
import sys


def help_entries(program):
    """(tag, help text, default) per entry of the help text's two lists."""
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30, check=True).stdout
    entries = []
    listing = False
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line in ("Positionals:", "Options:"):
            listing = True
            continue
        if not listing or not line.startswith("  ") or line[2] == " ":
            continue
        # The description follows after a gap, or on the next line when the option is long.
        parts = re.split(r"\s{2,}", line[2:].rstrip(), maxsplit=1)
        head = parts[0]
        text = parts[1] if len(parts) == 2 else lines[i + 1].strip()
        default = None
        m = re.search(r" \[(.*)\]$", head)
        if m:
            default = m.group(1)
            head = head[: m.start()]
        entries.append((head.replace(",", ", "), text, default))
    return entries


def unroff(text):
    """Plain text of a line of the page: fonts dropped, escapes resolved."""
    m = re.match(r"\.(B|I|BR|IR|RI|BI|IB|RB)\s+(.*)", text)
    if m:
        words = re.findall(r'"[^"]*"|\S+', m.group(2))
        text = "".join(w.strip('"') for w in words) if len(m.group(1)) == 2 else " ".join(w.strip('"') for w in words)
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\(em", "\u2014").replace("\\e", "\\")


def page_entries(path):
    """(tag, paragraph) per .TP entry of the OPTIONS section."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        lines = f.read().splitlines()
    entries = []
    section = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            section = line[3:].strip()
        elif section == "OPTIONS" and line == ".TP":
            tag = unroff(lines[i + 1])
            body = []
            i += 2
            while i < len(lines) and not lines[i].startswith((".TP", ".SH")):
                body.append(unroff(lines[i]))
                i += 1
            entries.append((tag, " ".join(body)))
            continue
        i += 1
    return entries


def main():
    program, page = sys.argv[1], sys.argv[2]
    expected = help_entries(program)
    found = page_entries(page)
    faults = []
    if [e[0] for e in expected] != [f[0] for f in found]:
        faults.append("entries differ:\n  --help: %s\n  page:   %s" % ([e[0] for e in expected], [f[0] for f in found]))
        found = []
    for (tag, text, default), (_, paragraph) in zip(expected, found):
        if not paragraph.startswith(text):
            faults.append(f"{tag}: the page does not open with the help text {text!r}: {paragraph!r}")
        # A flag (no value name) is off unless given; its entry needs no default.
        if default is not None and " " in tag and f"The default is {default}." not in paragraph:
            faults.append(f"{tag}: the page does not say 'The default is {default}.'")
    if not expected:
        faults.append("no options found in the --help output")
    for fault in faults:
        print(fault)
    print(f"{len(expected)} entries checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
