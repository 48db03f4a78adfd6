#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"
#include "tools/ctrlsim/sim_sdo_block.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

// The SDO server of one simulated controller node, over a map of objects
// (index, subindex) -> bytes.
//
// A client c first connects: a request on 0x400 + c addressed to this node (index 0x1F00)
// is answered on 0x400 + node with index 0x1280 and 0x640 + c; a release (0x1F01) with the
// same value and bit 31 set. A connection request of c to another server ends c's
// connection here. Only connected clients are served: their requests arrive on 0x640 + c,
// the answers go out on 0x5C0 + c. One transfer per client at a time.
//
// Downloads are segmented (initiate 0x21 announcing data + 2 bytes) or expedited, and
// carry the CRC-16 of the data in their last two bytes; the object is written only when
// the CRC matches. An expedited download is answered with 0x60 like a segmented one.
// Uploads are expedited up to 4 bytes, segmented above. Aborts sent: 0x05030000 wrong
// toggle, 0x05040001 unexpected command, 0x05040005 download too large, 0x06010002 object
// read-only, 0x06020000 no such object (or an empty one on upload), 0x08000000 expedited
// download with a wrong CRC. A segmented download whose CRC is wrong is dropped without an
// abort (the last segment has already been confirmed) and counted in stats().crcErrors.
// Block downloads (0xC6) and uploads (0xA4) are served by blocks() (sim_sdo_block.h).
class SimSdoServer : public SimBusParticipant {
public:
    // Largest object a download may write.
    static constexpr size_t MAX_DOWNLOAD_SIZE = 250000;

    struct Stats {
        unsigned int uploads = 0;     // finished successfully
        unsigned int downloads = 0;   // finished successfully
        unsigned int abortsSent = 0;
        unsigned int abortsReceived = 0;
        unsigned int crcErrors = 0;
    };
    using WriteHandler = std::function<void(uint16_t index, uint8_t subindex, const std::vector<uint8_t>& data)>;

    explicit SimSdoServer(uint8_t node);

    uint8_t node() const { return m_node; }

    void setObject(uint16_t index, uint8_t subindex, std::vector<uint8_t> data, bool writable = true);
    void removeObject(uint16_t index, uint8_t subindex);
    std::optional<std::vector<uint8_t>> object(uint16_t index, uint8_t subindex) const;
    // Called after a download has written an object.
    void setWriteHandler(WriteHandler handler) { m_onWrite = std::move(handler); }

    bool isConnected(uint8_t clientNode) const { return m_connected.count(clientNode) != 0; }
    // When false, SDO requests of every client are served without a prior handshake.
    void setRequireConnection(bool required) { m_requireConnection = required; }
    const Stats& stats() const { return m_stats; }

    std::vector<can_msg> handleFrame(const can_msg& frame) override;
    // Paces the segments of block uploads and re-confirms stalled block downloads.
    std::vector<can_msg> tick(unsigned int elapsedMs) override { return m_blocks.tick(elapsedMs); }

    // The block transfers, with their statistics and the segments they are told to lose.
    SimSdoBlockServer& blocks() { return m_blocks; }

private:
    struct Object {
        std::vector<uint8_t> data;
        bool writable = true;
    };
    struct Transfer {
        enum class Kind { Download, Upload } kind = Kind::Download;
        uint16_t index = 0;
        uint8_t subindex = 0;
        bool toggle = false;
        uint32_t announced = 0; // download: size announced, CRC included (0 = none)
        std::vector<uint8_t> buffer;
        size_t position = 0; // upload: next byte to send
    };

    static uint32_t key(uint16_t index, uint8_t subindex) { return index | static_cast<uint32_t>(subindex) << 16; }
    std::vector<can_msg> handleConnection(const can_msg& frame);
    std::vector<can_msg> handleRequest(uint8_t client, const can_msg& frame);
    std::vector<can_msg> initiateDownload(uint8_t client, const can_msg& frame);
    std::vector<can_msg> downloadSegment(uint8_t client, const can_msg& frame);
    std::vector<can_msg> initiateUpload(uint8_t client, const can_msg& frame);
    std::vector<can_msg> uploadSegment(uint8_t client, const can_msg& frame);
    can_msg abortFor(uint8_t client, uint16_t index, uint8_t subindex, uint32_t code);
    // Writes the received data without its CRC; false when the CRC does not match.
    bool finishDownload(const Transfer& transfer, const uint8_t* bytes, size_t length);
    void forget(uint8_t client);

    uint8_t m_node;
    bool m_requireConnection = true;
    std::map<uint32_t, Object> m_objects;
    std::set<uint8_t> m_connected;
    std::map<uint8_t, Transfer> m_transfers;
    WriteHandler m_onWrite;
    Stats m_stats;
    SimSdoBlockServer m_blocks;
};
