/*
 * Builds the stateless SDO and connection frames that the header declares: make() writes the
 * command, the little-endian index and the subindex over an 8-byte frame whose bytes 4-7 carry the
 * data word. abort() and the four connection frames are thin wrappers over make(). The CRC-16 here
 * is the one that downloads append after their data.
 */
#include "tools/ctrlsim/sim_sdo_frames.h"

namespace SimSdoFrame {

uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bitwise CRC: each byte is XORed into the low end, then the value shifts right eight
            // times, XORing 0xA001 whenever the bit shifted out was 1; an empty input returns 0.
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

can_msg make(uint32_t id, uint8_t command, uint16_t index, uint8_t subindex, uint32_t data)
{
    can_msg msg(8, id, 0, data);
    // Bytes 0-3 are set after construction, over whatever the constructor put there; index 0x1F00
    // gives byte 1 = 0x00 and byte 2 = 0x1F.
    msg.setByte(0, command);
    msg.setByte(1, static_cast<uint8_t>(index));
    msg.setByte(2, static_cast<uint8_t>(index >> 8));
    msg.setByte(3, subindex);
    return msg;
}

can_msg abort(uint32_t id, uint16_t index, uint8_t subindex, uint32_t code)
{
    return make(id, 0x80, index, subindex, code);
}

namespace {
// bytes 4-7 = server, client, 0x80, 0x12
uint32_t requestValue(uint8_t clientNode, uint8_t serverNode)
{
    // Client 5 and server 55 give 0x12800537, so bytes 4-7 read 0x37, 0x05, 0x80, 0x12.
    return serverNode | (static_cast<uint32_t>(clientNode) << 8) | 0x80u << 16 | 0x12u << 24;
}
} // namespace

can_msg connectRequest(uint8_t clientNode, uint8_t serverNode)
{
    return make(connectionId(clientNode), static_cast<uint8_t>(0x80 + serverNode), CONNECT_INDEX, 0,
        requestValue(clientNode, serverNode));
}

can_msg releaseRequest(uint8_t clientNode, uint8_t serverNode)
{
    return make(connectionId(clientNode), static_cast<uint8_t>(0x80 + serverNode), RELEASE_INDEX, 0,
        requestValue(clientNode, serverNode));
}

can_msg connectResponse(uint8_t serverNode, uint8_t clientNode)
{
    // The response carries the client's request id (0x640 + client) as its data; the release
    // response sets bit 31 on top of it.
    return make(connectionId(serverNode), static_cast<uint8_t>(0x80 + clientNode), CONNECTION_RESPONSE_INDEX, 1,
        requestId(clientNode));
}

can_msg releaseResponse(uint8_t serverNode, uint8_t clientNode)
{
    return make(connectionId(serverNode), static_cast<uint8_t>(0x80 + clientNode), CONNECTION_RESPONSE_INDEX, 1,
        0x80000000u | requestId(clientNode));
}

} // namespace SimSdoFrame
