#!/usr/bin/env python3
"""Packs the program's resources into one ZIP archive.

Usage: pack_resources.py OUTPUT NAME=PATH...
Each NAME=PATH adds the file PATH as the entry NAME; a folder PATH becomes a
nested ZIP archive of its files (names relative to the folder, '/'-separated,
files whose name starts with '.' left out). Entries are deflated and carry a
fixed time stamp, so the same inputs always give the same archive.
"""
import io
import os
import sys
import zipfile


def entry_info(name):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    return info


def folder_zip(folder):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for file in sorted(files):
                if file.startswith("."):
                    continue
                path = os.path.join(root, file)
                name = os.path.relpath(path, folder).replace(os.sep, "/")
                with open(path, "rb") as f:
                    z.writestr(entry_info(name), f.read())
    return buffer.getvalue()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output, pairs = sys.argv[1], sys.argv[2:]
    with zipfile.ZipFile(output + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for pair in pairs:
            name, _, path = pair.partition("=")
            if not name or not path:
                sys.exit(f"bad entry {pair!r}: expected NAME=PATH")
            if os.path.isdir(path):
                z.writestr(entry_info(name), folder_zip(path))
                continue
            with open(path, "rb") as f:
                z.writestr(entry_info(name), f.read())
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
