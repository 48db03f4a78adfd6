#pragma once

#include "liboxcan/stack/can_msg.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// SDO block transfers of the simulated nodes, written from the frame tables of the bus
// protocol (not from the gateway's classes):
//
//   block download initiate (client)           0xC6  index, subindex, bytes 4-7 = data size
//   block download initiate response (server)  0xA4  index, subindex, byte 4 = block size
//   block upload initiate (client)             0xA4  index, subindex, byte 4 = block size, byte 5 = 0
//   block upload initiate response (server)    0xC6  index, subindex, bytes 4-7 = data size
//   block upload start (client)                0xA3
//   segment (sender)                           sequence 1-64, + 0x80 on the data's last segment; 7 bytes
//   confirmation (receiver)                    0xA2  byte 1 = last sequence received without a gap,
//                                                    byte 2 = next block size
//   end (sender)                               0xC1 + unused × 4, bytes 1-2 = CRC-16 of the data (low first)
//   end response (receiver)                    0xA1
//
// The sender goes on after the segment the confirmation names, so lost segments are sent
// again in the next block. A simulated node can be told to lose chosen segments, as sender
// (it does not send them) or as receiver (it ignores them), to drive the peer's
// retransmission.
namespace SimBlockFrame {

constexpr unsigned int MAX_BLOCK = 64;

can_msg downloadInitiate(uint32_t id, uint16_t index, uint8_t subindex, uint32_t size);
can_msg downloadInitiateResponse(uint32_t id, uint16_t index, uint8_t subindex, uint8_t blockSize);
can_msg uploadInitiate(uint32_t id, uint16_t index, uint8_t subindex, uint8_t blockSize);
can_msg uploadInitiateResponse(uint32_t id, uint16_t index, uint8_t subindex, uint32_t size);
can_msg uploadStart(uint32_t id);
can_msg confirm(uint32_t id, uint8_t ackseq, uint8_t blockSize);
can_msg end(uint32_t id, unsigned int unused, uint16_t crc);
can_msg endResponse(uint32_t id);

} // namespace SimBlockFrame

// Chooses segments to lose by their number in the transfer (0 = the first segment sent, or
// the first received).
using SimSegmentLoss = std::function<bool(unsigned long segment)>;

// The sending side of a block transfer: streams the data block by block, one segment every
// `paceMs`.
class SimBlockSender {
public:
    SimBlockSender() = default;
    SimBlockSender(uint32_t id, std::vector<uint8_t> data, unsigned int paceMs, SimSegmentLoss loss);

    // The next block of `blockSize` segments (0 or above 64: 64) starts after `delayMs`.
    void startBlock(unsigned int blockSize, unsigned int delayMs);
    std::vector<can_msg> tick(unsigned int elapsedMs);
    // False when the confirmation names a segment that was not sent in this block.
    bool confirm(unsigned int ackseq, unsigned int nextBlockSize);
    bool allConfirmed() const { return m_confirmed >= segmentCount(); }
    bool sending() const { return m_sending; }
    can_msg endFrame() const;
    unsigned long segmentsLost() const { return m_lost; }

private:
    size_t segmentCount() const { return m_data.empty() ? 1 : (m_data.size() + 6) / 7; }
    can_msg nextSegment(bool& last);

    uint32_t m_id = 0;
    std::vector<uint8_t> m_data;
    unsigned int m_pace = 1;
    SimSegmentLoss m_loss;
    size_t m_confirmed = 0; // segments
    unsigned int m_sequence = 0;
    unsigned int m_blockSize = SimBlockFrame::MAX_BLOCK;
    bool m_sending = false;
    unsigned int m_timer = 0;
    unsigned long m_counter = 0;
    unsigned long m_lost = 0;
};

// The receiving side: keeps the segments of the open block, confirms it at its last
// segment (the data's last, or the block's), and after 200 ms of silence confirms what it
// has so that the sender resends the rest.
class SimBlockReceiver {
public:
    static constexpr unsigned int RECONFIRM_MS = 200;
    static constexpr unsigned int MAX_RECONFIRMS = 5;
    static constexpr size_t MAX_SIZE = 250000;

    struct Step {
        std::vector<can_msg> out;
        uint32_t abortCode = 0; // non-zero: the transfer failed; the abort is in `out`
    };

    SimBlockReceiver() = default;
    SimBlockReceiver(uint32_t id, uint16_t index, uint8_t subindex, SimSegmentLoss loss);

    Step segment(const can_msg& frame);
    Step tick(unsigned int elapsedMs);
    // The last segment is confirmed: only the end frame may follow.
    bool complete() const { return m_complete; }
    // The data of an end frame; nothing when its CRC does not match.
    std::optional<std::vector<uint8_t>> end(const can_msg& frame) const;
    unsigned long segmentsLost() const { return m_lost; }

private:
    can_msg confirmBlock();
    Step fail(uint32_t code);

    uint32_t m_id = 0;
    uint16_t m_index = 0;
    uint8_t m_subindex = 0;
    SimSegmentLoss m_loss;
    std::vector<uint8_t> m_data; // confirmed segments, padding included
    std::map<unsigned int, std::vector<uint8_t>> m_block;
    unsigned int m_lastSequence = 0;
    bool m_complete = false;
    unsigned int m_silentMs = 0;
    unsigned int m_reconfirms = 0;
    unsigned long m_counter = 0;
    unsigned long m_lost = 0;
};

// The block transfers of a simulated SDO server, one per client, over the node's objects.
class SimSdoBlockServer {
public:
    struct Objects {
        std::function<std::optional<std::vector<uint8_t>>(uint16_t index, uint8_t subindex)> read;
        std::function<bool(uint16_t index, uint8_t subindex)> writable;
        std::function<void(uint16_t index, uint8_t subindex, std::vector<uint8_t> data)> write;
    };
    struct Stats {
        unsigned int downloads = 0; // finished successfully
        unsigned int uploads = 0;
        unsigned int crcErrors = 0;
        unsigned long segmentsLost = 0; // chosen to be lost, both directions
    };

    explicit SimSdoBlockServer(Objects objects) : m_objects(std::move(objects)) {}

    // A block initiate (0xC6 download, 0xA4 upload).
    static bool isBlockInitiate(const can_msg& frame);
    bool active(uint8_t client) const { return m_sessions.count(client) != 0; }
    std::vector<can_msg> handleRequest(uint8_t client, const can_msg& frame);
    std::vector<can_msg> tick(unsigned int elapsedMs);
    void forget(uint8_t client) { m_sessions.erase(client); }

    // Segments this server loses: `send` when it uploads, `receive` when it is downloaded to.
    void setLoss(SimSegmentLoss send, SimSegmentLoss receive);
    void setPace(unsigned int ms) { m_paceMs = ms; }
    const Stats& stats() const { return m_stats; }

private:
    struct Session {
        enum class Phase { Receiving, AwaitStart, Sending, AwaitEndResponse } phase = Phase::Receiving;
        uint16_t index = 0;
        uint8_t subindex = 0;
        unsigned int blockSize = SimBlockFrame::MAX_BLOCK;
        SimBlockReceiver receiver;
        SimBlockSender sender;
    };

    std::vector<can_msg> initiate(uint8_t client, const can_msg& frame);
    std::vector<can_msg> received(uint8_t client, Session& session, const can_msg& frame);
    std::vector<can_msg> sent(uint8_t client, Session& session, const can_msg& frame);
    std::vector<can_msg> abortFor(uint8_t client, uint16_t index, uint8_t subindex, uint32_t code);

    Objects m_objects;
    std::map<uint8_t, Session> m_sessions;
    SimSegmentLoss m_sendLoss;
    SimSegmentLoss m_receiveLoss;
    unsigned int m_paceMs = 1;
    Stats m_stats;
};

// One block transfer of a simulated SDO client (see SimSdoClient::startBlockUpload).
class SimSdoBlockClient {
public:
    enum class Status { Running, Done, Failed };
    static constexpr unsigned int RESPONSE_TIMEOUT_MS = 1000;

    // How long the server may take to answer (RESPONSE_TIMEOUT_MS unless changed); kept
    // across transfers.
    void setResponseTimeoutMs(unsigned int ms) { m_responseTimeoutMs = ms; }

    std::vector<can_msg> startUpload(uint32_t requestId, uint16_t index, uint8_t subindex, SimSegmentLoss loss);
    std::vector<can_msg> startDownload(uint32_t requestId, uint16_t index, uint8_t subindex, std::vector<uint8_t> data,
        unsigned int paceMs, SimSegmentLoss loss);
    // A frame from the server other than an abort.
    std::vector<can_msg> handleFrame(const can_msg& frame);
    std::vector<can_msg> tick(unsigned int elapsedMs);

    Status status() const { return m_status; }
    uint32_t abortCode() const { return m_abortCode; } // sent, when Failed
    const std::vector<uint8_t>& data() const { return m_data; }
    unsigned long segmentsLost() const { return m_sender.segmentsLost() + m_receiver.segmentsLost(); }

private:
    enum class Phase { AwaitInitiateResponse, Sending, AwaitConfirmation, AwaitEndResponse, Receiving };
    std::vector<can_msg> fail(uint32_t code);

    bool m_upload = false;
    Phase m_phase = Phase::AwaitInitiateResponse;
    unsigned int m_responseTimeoutMs = RESPONSE_TIMEOUT_MS;
    Status m_status = Status::Running;
    uint32_t m_id = 0;
    uint16_t m_index = 0;
    uint8_t m_subindex = 0;
    unsigned int m_pace = 1;
    SimSegmentLoss m_loss;
    std::vector<uint8_t> m_data; // download: to send; upload: received
    SimBlockSender m_sender;
    SimBlockReceiver m_receiver;
    unsigned int m_timerMs = 0;
    uint32_t m_abortCode = 0;
};
