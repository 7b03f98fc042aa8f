#!/usr/bin/env python3
"""Copies the table of what the program sends from ui/senders.js (its one copy:
the first-run dialog imports it and --help prints it) into README.md, between
the lines <!-- senders table: ui/senders.js --> and <!-- end of the senders table -->.
A new benchmark figure is then one edit of ui/senders.js and one run of this
script; the unit test Readme.CarriesTheSendersTableWordForWord checks the two agree.
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- senders table: ui/senders.js -->\n"
END = "<!-- end of the senders table -->\n"


def main() -> int:
    js = (ROOT / "ui" / "senders.js").read_text(encoding="utf-8")
    first, last = js.find("`"), js.rfind("`")
    if first < 0 or last <= first:
        print("ui/senders.js: no table between two backticks", file=sys.stderr)
        return 1
    table = js[first + 1:last]
    readme_path = ROOT / "README.md"
    readme = readme_path.read_text(encoding="utf-8")
    start, stop = readme.find(BEGIN), readme.find(END)
    if start < 0 or stop < start:
        print("README.md: the senders table's markers are missing", file=sys.stderr)
        return 1
    new = readme[:start + len(BEGIN)] + table + readme[stop:]
    if new != readme:
        readme_path.write_text(new, encoding="utf-8")
        print("README.md: senders table updated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
