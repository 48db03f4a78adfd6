/*
 * Publishes a simulated controller's logging objects into an SDO server and refreshes the data
 * block when a freeze frame arrives. The constructor and setChannels rebuild the header and its
 * CRC-32 and store both in the server. setValue only changes the live values, which reach the
 * server when handleFrame sees a freeze addressed to this node and stores a new data block. The
 * server is held by reference and must outlive this object.
 */
#include "tools/ctrlsim/sim_log_objects.h"

#include "tools/ctrlsim/sim_sdo_server.h"

#include <algorithm>

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

// UTF-8 to UTF-16 code units for the descriptions (the simulator's texts are plain).
std::u16string toUtf16(const std::string& text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        // Continuation bytes are used for their low six bits as they stand; a lead byte whose
        // sequence would run past the end is taken as its own value, so a final 0xC3 becomes
        // U+00C3.
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        size_t length = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            code = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 | (text[i + 3] & 0x3Fu);
            length = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            code = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
            length = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            code = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
            length = 2;
        }
        // Code points above U+FFFF become a surrogate pair; U+1F600 gives D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

} // namespace

SimLogObjects::SimLogObjects(SimSdoServer& server) : m_server(server)
{
    publishHeader();
}

// The stable sort keeps the given order within the analog and within the digital channels;
// setValue's channel numbers then refer to this sorted order, not the order passed in.
void SimLogObjects::setChannels(std::vector<SimLogChannel> channels)
{
    // Analog channels first, as the header lists them.
    std::stable_sort(channels.begin(), channels.end(),
        [](const SimLogChannel& a, const SimLogChannel& b) { return (a.index < 256) && !(b.index < 256); });
    m_channels = std::move(channels);
    publishHeader();
    // Dropping subindex 4 stops old values from being read against the new header.
    m_server.removeObject(INDEX, 4);
}

void SimLogObjects::setValue(size_t channel, int32_t value)
{
    if (channel < m_channels.size()) {
        m_channels[channel].value = value;
    }
}

std::vector<uint8_t> SimLogObjects::buildHeader(const std::vector<SimLogChannel>& channels)
{
    const auto analog = static_cast<uint16_t>(
        std::count_if(channels.begin(), channels.end(), [](const SimLogChannel& c) { return c.index < 256; }));
    const auto digital = static_cast<uint16_t>(channels.size() - analog);
    // Two channels give 4 + 2 × 80 = 164 bytes; within an entry, bytes 0-3, 6-7, 9 and 11-17 stay
    // zero.
    std::vector<uint8_t> header(4 + channels.size() * 80, 0);
    put16(header, 0, analog);
    put16(header, 2, digital);
    for (size_t i = 0; i < channels.size(); ++i) {
        const size_t entry = 4 + i * 80;
        put16(header, entry + 4, channels[i].index);
        header[entry + 8] = channels[i].unit;
        header[entry + 10] = channels[i].size;
        const std::u16string text = toUtf16(channels[i].description);
        // At most 31 code units fit, the last ending at byte 79; a shorter text is followed by a
        // zero unit left from the zero-filled vector.
        for (size_t c = 0; c < text.size() && 18 + c * 2 + 1 < 80; ++c) {
            put16(header, entry + 18 + c * 2, static_cast<uint16_t>(text[c]));
        }
    }
    return header;
}

std::vector<uint8_t> SimLogObjects::buildData() const
{
    std::vector<uint8_t> data(6, 0);
    for (const SimLogChannel& channel : m_channels) {
        const auto value = static_cast<uint32_t>(channel.value);
        // The value is written little-endian in size bytes: size 1 keeps the low byte (-2 gives
        // 0xFE), and sizes above 4 are padded with zeros.
        for (unsigned int b = 0; b < channel.size; ++b) {
            data.push_back(b < 4 ? static_cast<uint8_t>(value >> (8 * b)) : 0);
        }
    }
    return data;
}

uint32_t SimLogObjects::crc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // This is reflected CRC-32 with polynomial 0xEDB88320, an all-ones start and final
            // inversion; the mask is all ones only when the low bit is set. "123456789" gives
            // 0xCBF43926.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void SimLogObjects::publishHeader()
{
    std::vector<uint8_t> header = buildHeader(m_channels);
    m_checksum = crc32(header);
    m_server.setObject(INDEX, 2,
        {static_cast<uint8_t>(m_checksum), static_cast<uint8_t>(m_checksum >> 8), static_cast<uint8_t>(m_checksum >> 16),
            static_cast<uint8_t>(m_checksum >> 24)},
        false);
    m_server.setObject(INDEX, 3, std::move(header), false);
}

std::vector<can_msg> SimLogObjects::handleFrame(const can_msg& frame)
{
    const uint32_t id = frame.msg_id & 0x7FF;
    // Accepts ids 0x480 to 0x4FF from any sender, and only frames of length 8.
    if ((id & 0x780) != 0x480 || frame.frame != 8) {
        return {};
    }
    const uint8_t target = static_cast<uint8_t>(frame.data_a & 0x7F);
    const bool addressed = (frame.data_a & 0x80) != 0;
    const uint16_t index = static_cast<uint16_t>((frame.data_a >> 8) & 0xFFFF);
    const uint8_t subindex = static_cast<uint8_t>(frame.data_a >> 24);
    if (!addressed || target != m_server.node() || index != INDEX || subindex != 1 || frame.data_b != 1) {
        return {};
    }
    ++m_freezes;
    m_server.setObject(INDEX, 4, buildData(), false);
    // No frame is sent; the new block is only seen through the SDO server.
    return {};
}
