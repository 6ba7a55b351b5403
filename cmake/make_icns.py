#!/usr/bin/env python3
"""Wraps a square PNG into an .icns file: macOS reads PNG data inside the icon types below, so
no image tool is needed on the build machine. Usage: make_icns.py LOGO.png OUT.icns"""
import struct
import sys

# Icon types that hold PNG data, by pixel size.
TYPES = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09",
         1024: b"ic10"}


def main(src, dst):
    data = open(src, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{src}: not a PNG file")
    width, height = struct.unpack(">II", data[16:24])
    if width != height or width not in TYPES:
        sys.exit(f"{src}: {width} x {height} pixels; the icon needs a square PNG of "
                 + ", ".join(str(s) for s in sorted(TYPES)) + " pixels (512 is best)")
    entry = TYPES[width] + struct.pack(">I", 8 + len(data)) + data
    with open(dst, "wb") as out:
        out.write(b"icns" + struct.pack(">I", 8 + len(entry)) + entry)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
