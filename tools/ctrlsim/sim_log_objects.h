#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"

#include <cstdint>
#include <string>
#include <vector>

class SimSdoServer;

// One logged channel of a simulated controller.
struct SimLogChannel {
    uint16_t index = 0;   // below 256 analog, from 256 digital (index - 256)
    uint8_t unit = 0;
    uint8_t size = 4;     // bytes of its value in the data block: 4 (signed 32 bit) or 1
    std::string description;
    int32_t value = 0;    // the live value; a freeze copies it into the data block
};

// The logging objects of a simulated controller, served by its SDO server:
//   0x4FF4/2  checksum of the header: 4 bytes, little-endian (CRC-32 of the header bytes)
//   0x4FF4/3  header: analog count (2 bytes), digital count (2 bytes), one 80-byte entry per
//             channel, analog first (index at 4, unit at 8, size at 10, description at 18
//             as UTF-16LE with a zero character)
//   0x4FF4/4  data: 6 bytes of prefix, then the frozen values in header order
// The data block holds the values of the last freeze command: an MPDO on 0x480 + sender
// whose byte 0 names this node (bit 7 set, destination-address form), bytes 1-2 0x4FF4,
// byte 3 subindex 1 and bytes 4-7 the value 1.
class SimLogObjects : public SimBusParticipant {
public:
    static constexpr uint16_t INDEX = 0x4FF4;

    explicit SimLogObjects(SimSdoServer& server);

    // Replaces the channels (and with them header and checksum); the data block is empty
    // until the next freeze.
    void setChannels(std::vector<SimLogChannel> channels);
    void setValue(size_t channel, int32_t value);
    const std::vector<SimLogChannel>& channels() const { return m_channels; }

    unsigned int freezes() const { return m_freezes; }
    uint32_t checksum() const { return m_checksum; }

    // The objects' bytes, built from channels and values.
    static std::vector<uint8_t> buildHeader(const std::vector<SimLogChannel>& channels);
    std::vector<uint8_t> buildData() const;
    static uint32_t crc32(const std::vector<uint8_t>& bytes);

    std::vector<can_msg> handleFrame(const can_msg& frame) override;

private:
    void publishHeader();

    SimSdoServer& m_server;
    std::vector<SimLogChannel> m_channels;
    uint32_t m_checksum = 0;
    unsigned int m_freezes = 0;
};
