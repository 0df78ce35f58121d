#!/usr/bin/env python3
"""Writes the seed inputs of the board_registers fuzz target: register
sequences a driver makes, and the PCM frame-length change that once
aborted the model. Run from this folder. The corpus's found-* inputs are
libFuzzer's, kept for the coverage they reached."""
import struct

WRITE, READ, RUN, MEMORY, CONBLK, CLOCK = range(6)
CM, GPIO, PCM, PWM, SMI = range(5)
def DMA(n): return 5 + n

def op(kind, target=0, offset=0, value=0):
    return struct.pack('<BBBI', kind, target, offset, value & 0xFFFFFFFF)

def control_block(slot, ti, source, dest, length, nxt=0):
    return b''.join(op(MEMORY, 0, slot * 8 + i, w) for i, w in enumerate([ti, source, dest, length, 0, nxt, 0, 0]))

seeds = {
    'pcm_frame_length_after_underrun': [
        op(CLOCK, 0, 0, 8 << 12), op(RUN, 0, 0, 10_000),
        op(WRITE, GPIO, 2, 4 << 3),
        op(WRITE, PCM, 0, 1), op(WRITE, PCM, 2, (1004 << 10) | 1), op(WRITE, PCM, 4, 0xC0080000),
        op(WRITE, PCM, 0, 5), op(RUN, 0, 0, 1_000_000),
        op(WRITE, PCM, 2, (31 << 10) | 1), op(RUN, 0, 0, 1_000_000),
        op(WRITE, PCM, 1, 0x80000000), op(RUN, 0, 0, 1_000_000),
    ],
    'pwm_fed_by_dma': [
        op(CLOCK, 1, 0, 8 << 12), op(RUN, 0, 0, 10_000),
        op(WRITE, GPIO, 1, 2 << 24),
        op(WRITE, PWM, 4, 32), op(WRITE, PWM, 0, 0x40), op(WRITE, PWM, 2, 0x80000703), op(WRITE, PWM, 0, 0x2323),
        *[op(MEMORY, 0, 64 + i, 0x92492492 ^ i) for i in range(32)],
        control_block(0, 0x04050148, 0, 0x7E20C018, 128),
        op(CONBLK, 10, 0), op(WRITE, DMA(10), 0, 1), op(RUN, 0, 0, 1_000_000),
    ],
    'smi_fed_by_dma': [
        op(CLOCK, 2, 0, 2 << 12), op(RUN, 0, 0, 10_000),
        op(WRITE, GPIO, 0, 5 << 24 | 5 << 27),
        op(WRITE, SMI, 0x14 // 4, 1 << 24 | 2 | 1 << 16), op(WRITE, SMI, 0, 0x4021), op(WRITE, SMI, 1, 64),
        op(WRITE, SMI, 0x30 // 4, 1 << 28 | 4 << 12 | 8),
        *[op(MEMORY, 0, 64 + i, 0x00FF0300 ^ i) for i in range(16)],
        control_block(0, 0x00040140, 0, 0x7E60000C, 64),
        op(CONBLK, 5, 0), op(WRITE, DMA(5), 0, 1), op(RUN, 0, 0, 10_000),
        op(WRITE, SMI, 0, 0x4029), op(RUN, 0, 0, 1_000_000), op(READ, SMI, 0x40 // 4),
        op(WRITE, SMI, 0x14 // 4, 0), op(WRITE, SMI, 0, 0x4029), op(WRITE, SMI, 0, 0x2010),
    ],
    'dma_looping_chain_on_a_line_nothing_raises': [
        control_block(1, 0x00070148, 0, 0x7E20C018, 64, 0),
        op(CONBLK, 5, 1), op(WRITE, DMA(5), 0, 1), op(RUN, 0, 0, 1_900_000),
        op(WRITE, DMA(5), 0, 0xC0000000), op(READ, DMA(5), 0),
    ],
    'clock_reprogrammed_while_busy': [
        op(CLOCK, 0, 0, 2 << 12), op(RUN, 0, 0, 1000), op(WRITE, CM, 0x98 // 4, 0x5A000016),
        op(WRITE, CM, 0x9C // 4, 0x5A003000), op(WRITE, CM, 0x98 // 4, 0x00000001),
        op(WRITE, CM, 0x98 // 4, 0x5A000020), op(READ, CM, 0x98 // 4), op(RUN, 0, 0, 100_000),
    ],
}
for name, ops in seeds.items():
    with open(f'corpus/board_registers/{name}', 'wb') as f:
        f.write(b''.join(ops))
