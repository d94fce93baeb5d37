#!/usr/bin/env python3
"""Compiles the message table into the catalog image and its C++ companions.

Input: a tab-separated table, one entry per line: number, kind ("W" for a
UTF-16 text, "A" for an 8-bit text), constant name ("-" for none) and text.
Blank lines and lines starting with "#" are skipped; "\\n", "\\t" and "\\\\"
in a text stand for a line feed, a tab and a backslash.

Outputs:
  --msg      the catalog image: total size, entry count, one 32-bit slot per
             entry holding the distance from the slot to its text, the UTF-16LE
             texts (each ending with a 0 unit) in entry order, then the 8-bit
             texts (each ending with a 0 byte) in entry order.
  --header   constants naming the entries (Common::Msg::<name>).
  --source   the image as a byte array, the catalog built into the program.
"""
import argparse
import re
import struct
import sys

ENTRY_COUNT = 3180


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(nxt, "\\" + nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_table(path):
    entries = {}
    names = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.split("\t", 3)
            if len(parts) != 4:
                sys.exit(f"{path}:{lineno}: expected 4 tab-separated columns")
            number, kind, name, text = parts
            if not number.isdigit() or not 0 <= int(number) < ENTRY_COUNT:
                sys.exit(f"{path}:{lineno}: entry number out of range: {number}")
            number = int(number)
            if kind not in ("W", "A"):
                sys.exit(f"{path}:{lineno}: kind must be W or A")
            if number in entries:
                sys.exit(f"{path}:{lineno}: entry {number} defined twice")
            if name != "-":
                if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                    sys.exit(f"{path}:{lineno}: bad constant name {name}")
                if name in names:
                    sys.exit(f"{path}:{lineno}: constant {name} defined twice")
                names[name] = number
            text = unescape(text)
            if kind == "A":
                try:
                    text.encode("latin-1")
                except UnicodeEncodeError:
                    sys.exit(f"{path}:{lineno}: 8-bit entry holds characters above U+00FF")
            entries[number] = (kind, name, text)
    return entries, names


def build_image(entries):
    wide = bytearray()
    narrow = bytearray()
    positions = []
    for i in range(ENTRY_COUNT):
        kind, _, text = entries.get(i, ("W", "-", ""))
        if kind == "W":
            positions.append(("W", len(wide)))
            wide += text.encode("utf-16-le") + b"\0\0"
        else:
            positions.append(("A", len(narrow)))
            narrow += text.encode("latin-1") + b"\0"
    texts_start = 8 + 4 * ENTRY_COUNT
    total = texts_start + len(wide) + len(narrow)
    image = bytearray(struct.pack("<II", total, ENTRY_COUNT))
    for i, (kind, offset) in enumerate(positions):
        slot = 8 + 4 * i
        target = texts_start + offset if kind == "W" else texts_start + len(wide) + offset
        image += struct.pack("<I", target - slot)
    image += wide + narrow
    assert len(image) == total
    return bytes(image)


def write_if_changed(path, data):
    mode = "rb"
    try:
        with open(path, mode) as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("--msg", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()

    entries, names = read_table(args.table)
    image = build_image(entries)
    write_if_changed(args.msg, image)

    lines = [
        "// Generated from resources/catalog.tsv by tools/catalog_compiler.py. Do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace Common {",
        "using MessageId = std::uint32_t;",
        f"inline constexpr MessageId kMessageCatalogEntryCount = {ENTRY_COUNT};",
        "namespace Msg {",
    ]
    for name, number in sorted(names.items(), key=lambda kv: kv[1]):
        lines.append(f"inline constexpr MessageId {name} = {number};")
    lines += ["}  // namespace Msg", "}  // namespace Common", ""]
    write_if_changed(args.header, "\n".join(lines).encode())

    body = ",".join(str(b) for b in image)
    source = (
        "// Generated from resources/catalog.tsv by tools/catalog_compiler.py. Do not edit.\n"
        "#include <cstddef>\n\n"
        "namespace Common {\n"
        f"alignas(4) extern const unsigned char kBuiltinMessageCatalog[{len(image)}] = {{{body}}};\n"
        f"extern const std::size_t kBuiltinMessageCatalogSize = {len(image)};\n"
        "}  // namespace Common\n"
    )
    write_if_changed(args.source, source.encode())


if __name__ == "__main__":
    main()
