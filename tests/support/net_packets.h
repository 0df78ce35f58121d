// Packets of the lighting protocols written byte by byte at the offsets of
// their published layouts, for the parser, merge and node tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace net_packets {

using packet = std::vector<uint8_t>;

// High byte first, the network order; only the low 16 bits of v are kept.
inline void put16(packet &p, size_t at, unsigned v)
{
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

inline void put32(packet &p, size_t at, uint32_t v)
{
    put16(p, at, v >> 16);
    put16(p, at + 2, v & 0xFFFF);
}

struct e131_fields {
    uint16_t universe = 1;
    // Does not include the start code, which has its own field and is added to the count in the
    // packet.
    std::vector<uint8_t> slots = std::vector<uint8_t>(512, 0);
    uint8_t priority = 100;
    uint16_t sync_address = 0;
    uint8_t sequence = 0;
    uint8_t options = 0;
    uint8_t start_code = 0;
    uint8_t cid_byte = 0xC1; // all 16 CID bytes
    std::string name = "sender";
};

// Data packet: 126 bytes of headers, then the slots.
inline packet make_e131(const e131_fields &f)
{
    packet p(126 + f.slots.size(), 0);
    put16(p, 0, 0x0010);
    put16(p, 2, 0x0000);
    std::memcpy(&p[4], "ASC-E1.17\0\0\0", 12);
    // The top four bits are flags and the low twelve a length, counted from this field to the
    // packet's end. With 512 slots the packet has 638 bytes, so the three such fields hold 622,
    // 600 and 523, here 0x726E.
    put16(p, 16, 0x7000 | (p.size() - 16));
    put32(p, 18, 0x00000004);
    std::memset(&p[22], f.cid_byte, 16);
    put16(p, 38, 0x7000 | (p.size() - 38));
    put32(p, 40, 0x00000002);
    // Copies at most 64 bytes, offsets 44 to 107, so a long name cannot reach the priority at 108;
    // a shorter one is padded by the zeros already there.
    std::memcpy(&p[44], f.name.data(), std::min<size_t>(f.name.size(), 64));
    p[108] = f.priority;
    put16(p, 109, f.sync_address);
    p[111] = f.sequence;
    p[112] = f.options;
    put16(p, 113, f.universe);
    put16(p, 115, 0x7000 | (p.size() - 115));
    p[117] = 0x02;
    p[118] = 0xA1;
    put16(p, 119, 0x0000);
    put16(p, 121, 0x0001);
    // One more than the slots, because the start code at 125 is counted too: 512 slots give 513.
    put16(p, 123, f.slots.size() + 1);
    p[125] = f.start_code;
    std::copy(f.slots.begin(), f.slots.end(), p.begin() + 126);
    return p;
}

// Synchronisation packet: 49 bytes.
inline packet make_e131_sync(uint16_t sync_address, uint8_t sequence = 0, uint8_t cid_byte = 0xC1)
{
    packet p(49, 0);
    put16(p, 0, 0x0010);
    std::memcpy(&p[4], "ASC-E1.17\0\0\0", 12);
    // The same flags and length scheme as in make_e131: 33 gives 0x7021, and the field at 38 holds
    // 11, or 0x700B.
    put16(p, 16, 0x7000 | (49 - 16));
    put32(p, 18, 0x00000008);
    std::memset(&p[22], cid_byte, 16);
    put16(p, 38, 0x7000 | (49 - 38));
    put32(p, 40, 0x00000001);
    p[44] = sequence;
    put16(p, 45, sync_address);
    return p;
}

// size is the whole packet's and must be at least 10, since the opcode is written unconditionally.
// The protocol version, 14, goes in high byte first, unlike the opcode, and only where there is
// room for it.
inline packet make_artnet_header(uint16_t opcode, size_t size)
{
    packet p(size, 0);
    std::memcpy(&p[0], "Art-Net\0", 8);
    p[8] = static_cast<uint8_t>(opcode & 0xFF); // OpCode little-endian
    p[9] = static_cast<uint8_t>(opcode >> 8);
    if (size >= 12)
        put16(p, 10, 14);
    return p;
}

inline packet make_artdmx(uint16_t port_address, const std::vector<uint8_t> &data, uint8_t sequence = 0)
{
    packet p = make_artnet_header(0x5000, 18 + data.size());
    p[12] = sequence;
    p[13] = 0;
    p[14] = static_cast<uint8_t>(port_address & 0xFF); // SubUni
    // The shift binds before the mask, leaving seven bits: port address 0x1234 gives 0x34 in byte
    // 14 and 0x12 here.
    p[15] = static_cast<uint8_t>(port_address >> 8 & 0x7F); // Net
    put16(p, 16, data.size());
    std::copy(data.begin(), data.end(), p.begin() + 18);
    return p;
}

inline packet make_artpoll() { return make_artnet_header(0x2000, 14); }
inline packet make_artsync() { return make_artnet_header(0x5200, 14); }

inline packet make_ddp(uint32_t offset, const std::vector<uint8_t> &data, bool push, uint8_t type = 0x0B,
                  uint8_t destination = 1, uint8_t extra_flags = 0)
{
    packet p(10 + data.size(), 0);
    // 0x40 is the protocol version in the top two bits, so a plain push packet starts with 0x41.
    // extra_flags can set further bits but not clear these.
    p[0] = static_cast<uint8_t>(0x40 | (push ? 0x01 : 0) | extra_flags);
    p[1] = 1;
    p[2] = type;
    p[3] = destination;
    put32(p, 4, offset);
    put16(p, 8, data.size());
    std::copy(data.begin(), data.end(), p.begin() + 10);
    return p;
}

} // namespace net_packets
