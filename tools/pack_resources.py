#!/usr/bin/env python3
"""Packs the program's resources into one ZIP archive.

Usage: pack_resources.py OUTPUT NAME=PATH...
Each NAME=PATH adds the file PATH as the entry NAME. Entries are deflated and
carry a fixed time stamp, so the same inputs always give the same archive.
"""
import sys
import zipfile


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output, pairs = sys.argv[1], sys.argv[2:]
    with zipfile.ZipFile(output + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for pair in pairs:
            name, _, path = pair.partition("=")
            if not name or not path:
                sys.exit(f"bad entry {pair!r}: expected NAME=PATH")
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())
    import os
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
