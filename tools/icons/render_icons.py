#!/usr/bin/env python3
"""Renders every raster size of the application icon from its SVG, at build time.

    render_icons.py <rsvg-convert> <icon.svg> <output folder> <window icon source>

Writes into the output folder:
  32x32.png, 128x128.png, 128x128@2x.png (256 px)   the desktop entry's and the packages' icons
  page/favicon-16x16.png, page/favicon-32x32.png,
  page/apple-touch-icon.png (180 px),
  page/favicon.ico (16, 32 and 48 px)                 the settings page's icons
and the window icon source: the 32 x 32 image decoded to RGBA (4,096 bytes) as a C++ array, so
that the program sets its windows' icon without decoding anything at run time.

The PNG reader here is also what the tests use to compare a window's icon with the rendered one.
"""

import os
import struct
import subprocess
import sys
import zlib

# File name (relative to the output folder) and edge in pixels.
PNG_SIZES = [
    ("32x32.png", 32),
    ("128x128.png", 128),
    ("128x128@2x.png", 256),
    ("page/favicon-16x16.png", 16),
    ("page/favicon-32x32.png", 32),
    ("page/apple-touch-icon.png", 180),
]
ICO_SIZES = [16, 32, 48]
WINDOW_ICON_SIZE = 32


def render(rsvg, svg, size, out):
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    subprocess.run([rsvg, "--width", str(size), "--height", str(size), "--format", "png",
                    "--output", out, svg], check=True)


def png_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def png_size(data):
    """(width, height) of a PNG file's bytes."""
    for kind, body in png_chunks(data):
        if kind == b"IHDR":
            return struct.unpack(">II", body[:8])
    raise ValueError("PNG file without IHDR")


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png_rgba(data):
    """(width, height, RGBA bytes) of an 8-bit RGBA, non-interlaced PNG (what rsvg-convert
    writes). Any other kind is refused rather than decoded wrongly."""
    header, idat = None, b""
    for kind, body in png_chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise ValueError("PNG file without IHDR")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"only 8-bit RGBA non-interlaced PNG is read (depth {depth}, colour type "
                         f"{colour}, interlace {interlace})")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out = bytearray()
    previous = bytearray(stride)
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(left, up, corner)) & 0xFF
            elif kind != 0:
                raise ValueError(f"unknown PNG filter {kind}")
        out += line
        previous = line
    return width, height, bytes(out)


def ico_sizes(data):
    """The (width, height) of every image of an ICO file's bytes (256 is stored as 0)."""
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1:
        raise ValueError("not an ICO file")
    sizes = []
    for i in range(count):
        width, height = struct.unpack("<BB", data[6 + 16 * i:8 + 16 * i])
        sizes.append((width or 256, height or 256))
    return sizes


def write_ico(images, out):
    """An ICO file holding each PNG image as is (the PNG form of an ICO entry)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    directory, offset = b"", 6 + 16 * len(images)
    for png in images:
        width, height = png_size(png)
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png),
                                 offset)
        offset += len(png)
    with open(out, "wb") as f:
        f.write(header + directory + b"".join(images))


def write_window_icon_source(png, out):
    width, height, rgba = decode_png_rgba(png)
    if (width, height) != (WINDOW_ICON_SIZE, WINDOW_ICON_SIZE):
        raise ValueError(f"the window icon is {width} x {height}, not {WINDOW_ICON_SIZE} px")
    rows = [", ".join(str(b) for b in rgba[i:i + 16]) for i in range(0, len(rgba), 16)]
    body = ",\n    ".join(rows)
    text = (
        "// Generated from the application icon by tools/icons/render_icons.py.\n"
        "#include <cstdint>\n\n"
        "namespace quelvo {\n\n"
        f"extern const std::uint8_t kWindowIconRgba[{len(rgba)}];\n"
        f"const std::uint8_t kWindowIconRgba[{len(rgba)}] = {{\n    {body}}};\n\n"
        "}  // namespace quelvo\n")
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out + ".tmp", "w") as f:
        f.write(text)
    os.replace(out + ".tmp", out)


def main(argv):
    if len(argv) != 5:
        print("usage: render_icons.py <rsvg-convert> <icon.svg> <output folder> "
              "<window icon source>", file=sys.stderr)
        return 2
    rsvg, svg, folder, window_source = argv[1:]
    for name, size in PNG_SIZES:
        render(rsvg, svg, size, os.path.join(folder, name))
    ico_parts = []
    for size in ICO_SIZES:
        part = os.path.join(folder, "ico", f"{size}.png")
        render(rsvg, svg, size, part)
        with open(part, "rb") as f:
            ico_parts.append(f.read())
    write_ico(ico_parts, os.path.join(folder, "page", "favicon.ico"))
    with open(os.path.join(folder, "32x32.png"), "rb") as f:
        write_window_icon_source(f.read(), window_source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
