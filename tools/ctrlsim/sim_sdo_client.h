#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"
#include "tools/ctrlsim/sim_sdo_block.h"

#include <cstdint>
#include <string>
#include <vector>

// How a SimSdoClient request ended (or that it has not yet).
enum class SimSdoStatus {
    Idle,          // no request made yet
    Running,       // connecting or transferring
    Done,          // finished; an upload's bytes are in result().data
    Aborted,       // the server aborted; code in result().abortCode
    Timeout,       // no answer within 1000 ms; abort 0x05040000 was sent
    ConnectFailed, // no connection response to two requests 1000 ms apart
    Failed,        // the server broke the protocol (wrong toggle, unexpected command); an abort was sent
};

const char* simSdoStatusText(SimSdoStatus status);

struct SimSdoResult {
    SimSdoStatus status = SimSdoStatus::Idle;
    uint32_t abortCode = 0;    // received (Aborted) or sent (Timeout, Failed)
    std::vector<uint8_t> data; // uploaded bytes
};

// A simulated SDO client on node `node`: reads and writes objects of another node (the
// gateway's dictionary, or a simulated server). One request at a time:
//
//   runner.send(client.startUpload(55, 0x2512, 0));
//   runner.pumpUntil([&] { return !client.busy(); }, 5s);
//   client.result().data ...
//
// Before its first transfer to a server the client connects (request on 0x400 + node,
// index 0x1F00; answer expected on 0x400 + server, index 0x1280); it stays connected
// afterwards, so later requests to the same server go straight to the transfer. A request
// to another server first releases the current one (index 0x1F01). The handshake is tried
// twice, 1000 ms apart. Transfers: upload expedited or segmented as the server chooses;
// download always segmented with the CRC-16 of the data after it (initiate 0x21 announcing
// data + 2 bytes). The server must answer each frame within 1000 ms. Block transfers
// (sim_sdo_block.h) carry their CRC in the end frame instead.
class SimSdoClient : public SimBusParticipant {
public:
    static constexpr unsigned int RESPONSE_TIMEOUT_MS = 1000;
    static constexpr unsigned int HANDSHAKE_TIMEOUT_MS = 1000;

    explicit SimSdoClient(uint8_t node);

    // How long a server may take to answer a frame and to answer a connection request
    // (RESPONSE_TIMEOUT_MS and HANDSHAKE_TIMEOUT_MS unless changed): a test whose gateway
    // runs several times slower than the device's (under emulation) gives it longer.
    void setAnswerTimeoutsMs(unsigned int responseMs, unsigned int handshakeMs)
    {
        m_responseTimeoutMs = responseMs;
        m_handshakeTimeoutMs = handshakeMs;
        m_block.setResponseTimeoutMs(responseMs);
    }

    uint8_t node() const { return m_node; }
    // Start a request; returns the frames to send now (a connection or release request, or
    // the initiate frame). A request while another runs returns nothing and changes nothing.
    std::vector<can_msg> startUpload(uint8_t server, uint16_t index, uint8_t subindex);
    std::vector<can_msg> startDownload(uint8_t server, uint16_t index, uint8_t subindex, std::vector<uint8_t> data);
    // Block transfers; `loss` chooses segments this client loses (does not send, or ignores
    // when received), `paceMs` is the pause between two segments it sends.
    std::vector<can_msg> startBlockUpload(uint8_t server, uint16_t index, uint8_t subindex,
        SimSegmentLoss loss = nullptr);
    std::vector<can_msg> startBlockDownload(uint8_t server, uint16_t index, uint8_t subindex,
        std::vector<uint8_t> data, unsigned int paceMs = 1, SimSegmentLoss loss = nullptr);
    // Segments lost by choice in the last block transfer.
    unsigned long blockSegmentsLost() const { return m_block.segmentsLost(); }
    // Ends the connection to the current server (no answer awaited).
    std::vector<can_msg> release();

    bool busy() const { return m_result.status == SimSdoStatus::Running; }
    const SimSdoResult& result() const { return m_result; }
    // The server this client is connected to, 0 for none.
    uint8_t connectedServer() const { return m_connected; }

    std::vector<can_msg> handleFrame(const can_msg& frame) override;
    std::vector<can_msg> tick(unsigned int elapsedMs) override;

private:
    enum class Phase { Idle, Releasing, Connecting, Transfer };
    enum class Kind { Upload, Download, BlockUpload, BlockDownload };

    std::vector<can_msg> start(Kind kind, uint8_t server, uint16_t index, uint8_t subindex, std::vector<uint8_t> data);
    std::vector<can_msg> beginHandshakeOrTransfer();
    std::vector<can_msg> initiate();
    std::vector<can_msg> handleConnection(const can_msg& frame);
    std::vector<can_msg> handleUploadResponse(const can_msg& frame);
    std::vector<can_msg> handleDownloadResponse(const can_msg& frame);
    can_msg nextDownloadSegment();
    bool isBlock() const { return m_kind == Kind::BlockUpload || m_kind == Kind::BlockDownload; }
    // Takes over the outcome of the block transfer once it has one.
    std::vector<can_msg> blockStep(std::vector<can_msg> out);
    std::vector<can_msg> fail(SimSdoStatus status, uint32_t abortCode);
    void finish(SimSdoStatus status);

    uint8_t m_node;
    uint8_t m_connected = 0;
    Phase m_phase = Phase::Idle;
    Kind m_kind = Kind::Upload;
    uint8_t m_server = 0;
    uint16_t m_index = 0;
    uint8_t m_subindex = 0;
    bool m_toggle = false;
    bool m_handshakeRetried = false;
    unsigned int m_timerMs = 0;
    unsigned int m_responseTimeoutMs = RESPONSE_TIMEOUT_MS;
    unsigned int m_handshakeTimeoutMs = HANDSHAKE_TIMEOUT_MS;
    std::vector<uint8_t> m_stream; // download: data + CRC
    size_t m_position = 0;
    bool m_lastSent = false;
    SimSdoResult m_result;
    SimSdoBlockClient m_block;
    SimSegmentLoss m_blockLoss;
    unsigned int m_blockPace = 1;
};
