#!/usr/bin/env python3
"""Moves the contents of one section of an ELF64 little-endian file to the end
of the file.

Usage: section_to_end.py PROGRAM SECTION

The resource ZIP in the ".zip" section is found by searching backwards from
the end of the program file, at most 64 KiB; objcopy places added sections
before the symbol and string tables, which can be far larger than that. The
section's bytes are appended at the end, its header is pointed there, and the
old copy is zeroed, so the file ends with the archive. The section keeps its
name, size and flags.
"""
import struct
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, wanted = sys.argv[1], sys.argv[2].encode()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit(f"{path}: not an ELF64 little-endian file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        return shoff + i * shentsize

    names_offset, = struct.unpack_from("<Q", data, header(shstrndx) + 0x18)
    for i in range(shnum):
        h = header(i)
        name, = struct.unpack_from("<I", data, h)
        start = names_offset + name
        if data[start:data.index(b"\0", start)] != wanted:
            continue
        offset, size = struct.unpack_from("<QQ", data, h + 0x18)
        contents = bytes(data[offset:offset + size])
        data[offset:offset + size] = bytes(size)
        struct.pack_into("<Q", data, h + 0x18, len(data))
        data += contents
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        import os
        os.chmod(path + ".tmp", os.stat(path).st_mode)
        os.replace(path + ".tmp", path)
        return
    sys.exit(f"{path}: no section {sys.argv[2]}")


if __name__ == "__main__":
    main()
