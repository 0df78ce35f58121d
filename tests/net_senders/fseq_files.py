"""Sequence files (.fseq) for the network tests, written from the file
format as show programs write it: version 2, zlib-compressed blocks."""

import struct
import zlib


def sequence(frames, step_ms=25, frames_per_block=16):
    """The file of `frames`, each the bytes of one frame's channels."""
    channels = len(frames[0])
    blocks = [zlib.compress(b"".join(frames[k:k + frames_per_block])) for k in range(0, len(frames), frames_per_block)]
    header_size = 32 + 8 * len(blocks)
    data_offset = (header_size + 3) // 4 * 4
    head = b"PSEQ" + struct.pack("<HBBHIIBB", data_offset, 2, 2, header_size, channels, len(frames), step_ms, 0)
    head += struct.pack("<BBBBQ", 2 | (len(blocks) >> 8) << 4, len(blocks) & 0xFF, 0, 0, 1)
    for i, b in enumerate(blocks):
        head += struct.pack("<II", i * frames_per_block, len(b))
    return head.ljust(data_offset, b"\0") + b"".join(blocks)
