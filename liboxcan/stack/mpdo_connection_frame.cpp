/*
 * Builds the four handshake frames from node numbers. Each goes through frame(), which puts
 * destination, index and subindex into data bytes 0 to 3 and the value into bytes 4 to 7.
 */
#include "liboxcan/stack/mpdo_connection_frame.h"

namespace MpdoConnectionFrame {
namespace {

can_msg frame(uint8_t sender, uint8_t destination, uint16_t index, uint8_t subindex, uint32_t value)
{
    // For connectResponse(3, 5) the head is 0x01128085, that is bytes 0x85, 0x80, 0x12, 0x01, sent
    // on FC_MPDO + 3.
    uint32_t head = (0x80u + (destination & 0x7Fu)) | (static_cast<uint32_t>(index) << 8)
        | (static_cast<uint32_t>(subindex) << 24);
    return can_msg(8, FUNCTION_CODE + (sender & 0x3Fu), head, value);
}

uint32_t requestValue(uint8_t client, uint8_t server)
{
    // For client 5 and server 3 the value is 0x12800503.
    return static_cast<uint32_t>(server) | (static_cast<uint32_t>(client) << 8) | 0x12800000u;
}

} // namespace

can_msg connectRequest(uint8_t client, uint8_t server)
{
    return frame(client, server, INDEX_CONNECT, 0, requestValue(client, server));
}

can_msg releaseRequest(uint8_t client, uint8_t server)
{
    return frame(client, server, INDEX_RELEASE, 0, requestValue(client, server));
}

can_msg connectResponse(uint8_t server, uint8_t client)
{
    return frame(server, client, INDEX_RESPONSE, 1, SDO_REQUEST_BASE + client);
}

can_msg releaseResponse(uint8_t server, uint8_t client)
{
    return frame(server, client, INDEX_RESPONSE, 1, RELEASED_FLAG | (SDO_REQUEST_BASE + client));
}

} // namespace MpdoConnectionFrame
