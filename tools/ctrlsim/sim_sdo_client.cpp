/*
 * Runs one SDO transfer at a time from a simulated node to a chosen server: expedited or segmented
 * upload and download, or block transfers handed to a SimSdoBlockClient. Each start first goes
 * through a connection handshake (release any other connected server, then connect), and the
 * initiate frame is sent only once connected. Frames come in through handleFrame and time through
 * tick; both return the frames to put on the bus. Every ending goes through finish, which leaves
 * the outcome in m_result and the phase at Idle, while the connection stays open so the next
 * transfer to the same server skips the handshake.
 */
#include "tools/ctrlsim/sim_sdo_client.h"

#include "tools/ctrlsim/sim_sdo_frames.h"

using namespace SimSdoFrame;

const char* simSdoStatusText(SimSdoStatus status)
{
    switch (status) {
    case SimSdoStatus::Idle:
        return "idle";
    case SimSdoStatus::Running:
        return "running";
    case SimSdoStatus::Done:
        return "done";
    case SimSdoStatus::Aborted:
        return "aborted";
    case SimSdoStatus::Timeout:
        return "timeout";
    case SimSdoStatus::ConnectFailed:
        return "connect failed";
    case SimSdoStatus::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

SimSdoClient::SimSdoClient(uint8_t node) : m_node(node) {}

std::vector<can_msg> SimSdoClient::startUpload(uint8_t server, uint16_t index, uint8_t subindex)
{
    return start(Kind::Upload, server, index, subindex, {});
}

std::vector<can_msg> SimSdoClient::startDownload(uint8_t server, uint16_t index, uint8_t subindex,
    std::vector<uint8_t> data)
{
    return start(Kind::Download, server, index, subindex, std::move(data));
}

std::vector<can_msg> SimSdoClient::startBlockUpload(uint8_t server, uint16_t index, uint8_t subindex,
    SimSegmentLoss loss)
{
    // Checked before the loss function is stored, so a request while busy leaves the running block
    // transfer's loss function untouched; start checks again for the plain kinds.
    if (busy()) {
        return {};
    }
    m_blockLoss = std::move(loss);
    return start(Kind::BlockUpload, server, index, subindex, {});
}

std::vector<can_msg> SimSdoClient::startBlockDownload(uint8_t server, uint16_t index, uint8_t subindex,
    std::vector<uint8_t> data, unsigned int paceMs, SimSegmentLoss loss)
{
    if (busy()) {
        return {};
    }
    m_blockLoss = std::move(loss);
    m_blockPace = paceMs;
    return start(Kind::BlockDownload, server, index, subindex, std::move(data));
}

std::vector<can_msg> SimSdoClient::start(Kind kind, uint8_t server, uint16_t index, uint8_t subindex,
    std::vector<uint8_t> data)
{
    if (busy()) {
        return {};
    }
    m_kind = kind;
    m_server = server;
    m_index = index;
    m_subindex = subindex;
    m_stream = std::move(data);
    // A plain download appends the CRC-16 of the data, low byte first, so the initiate size and
    // the segments include these two bytes: 10 data bytes become a 12-byte stream. Block downloads
    // send the data alone, because their end frame carries the CRC.
    if (kind == Kind::Download) {
        uint16_t crc = crc16(m_stream.data(), m_stream.size());
        m_stream.push_back(static_cast<uint8_t>(crc));
        m_stream.push_back(static_cast<uint8_t>(crc >> 8));
    }
    // Drops the data and abort code of the previous transfer.
    m_result = SimSdoResult{};
    m_result.status = SimSdoStatus::Running;
    // Each transfer gets one connect retry (see tick).
    m_handshakeRetried = false;
    return beginHandshakeOrTransfer();
}

std::vector<can_msg> SimSdoClient::beginHandshakeOrTransfer()
{
    m_timerMs = m_handshakeTimeoutMs;
    // Already connected to this server: no handshake.
    if (m_connected == m_server) {
        return initiate();
    }
    // Connected elsewhere: the other server is released first, and its release response triggers
    // the connect.
    if (m_connected != 0) {
        m_phase = Phase::Releasing;
        return {releaseRequest(m_node, m_connected)};
    }
    m_phase = Phase::Connecting;
    return {connectRequest(m_node, m_server)};
}

std::vector<can_msg> SimSdoClient::initiate()
{
    m_phase = Phase::Transfer;
    m_timerMs = m_responseTimeoutMs;
    // Reset here so that a transfer after a failed one starts at the first segment with the toggle
    // clear.
    m_toggle = false;
    m_position = 0;
    m_lastSent = false;
    if (m_kind == Kind::BlockUpload) {
        return m_block.startUpload(requestId(m_node), m_index, m_subindex, m_blockLoss);
    }
    if (m_kind == Kind::BlockDownload) {
        return m_block.startDownload(requestId(m_node), m_index, m_subindex, m_stream, m_blockPace, m_blockLoss);
    }
    if (m_kind == Kind::Upload) {
        return {make(requestId(m_node), 0x40, m_index, m_subindex, 0)};
    }
    // The initiate carries the stream length, CRC bytes included.
    return {make(requestId(m_node), 0x21, m_index, m_subindex, static_cast<uint32_t>(m_stream.size()))};
}

std::vector<can_msg> SimSdoClient::release()
{
    if (m_connected == 0) {
        return {};
    }
    uint8_t server = m_connected;
    m_connected = 0;
    // Dropping the connection ends any running transfer as ConnectFailed before the release goes
    // out.
    if (busy()) {
        finish(SimSdoStatus::ConnectFailed);
    }
    return {releaseRequest(m_node, server)};
}

std::vector<can_msg> SimSdoClient::handleFrame(const can_msg& frame)
{
    // Frames whose frame field is not 8 are ignored.
    if (frame.frame != 8) {
        return {};
    }
    // Identifiers 0x400 to 0x43F are connection responses; their low six bits name the server.
    if ((frame.msg_id & 0x7C0) == 0x400) {
        return handleConnection(frame);
    }
    if (frame.msg_id != responseId(m_node) || m_phase != Phase::Transfer) {
        return {};
    }
    // Aborts are handled here for both kinds, because the block client only takes non-abort
    // frames.
    if (isAbort(frame)) {
        m_result.abortCode = data(frame);
        finish(SimSdoStatus::Aborted);
        return {};
    }
    if (isBlock()) {
        return blockStep(m_block.handleFrame(frame));
    }
    // Each accepted response restarts the response timeout; block transfers keep their own timers
    // instead.
    m_timerMs = m_responseTimeoutMs;
    return m_kind == Kind::Upload ? handleUploadResponse(frame) : handleDownloadResponse(frame);
}

std::vector<can_msg> SimSdoClient::handleConnection(const can_msg& frame)
{
    if (index(frame) != CONNECTION_RESPONSE_INDEX || frame.byte(0) != 0x80 + m_node) {
        return {};
    }
    uint32_t value = data(frame);
    // The response must echo this node's request id in its low 11 bits, otherwise it answers
    // another client.
    if ((value & 0x7FF) != requestId(m_node)) {
        return {};
    }
    uint8_t server = static_cast<uint8_t>(frame.msg_id & 0x3F);
    // Bit 31 set marks a release rather than a connect.
    bool released = (value & 0x80000000u) != 0;
    if (released) {
        if (m_connected == server) {
            m_connected = 0;
        }
        // The old server is released, so the connect to the wanted server follows.
        if (m_phase == Phase::Releasing) {
            m_phase = Phase::Connecting;
            m_timerMs = m_handshakeTimeoutMs;
            return {connectRequest(m_node, m_server)};
        }
        return {};
    }
    // Connect confirmations outside Connecting or from another server change nothing.
    if (m_phase == Phase::Connecting && server == m_server) {
        m_connected = server;
        return initiate();
    }
    return {};
}

std::vector<can_msg> SimSdoClient::handleUploadResponse(const can_msg& frame)
{
    uint8_t cmd = command(frame);
    switch (specifier(frame)) {
    case 2: {
        if ((cmd & 0x02) != 0) {
            // With the size bit set, bits 2-3 count the unused bytes: command 0x4B gives 4 - 2 = 2
            // data bytes.
            size_t count = (cmd & 0x01) != 0 ? 4 - ((cmd >> 2) & 3) : 4;
            for (size_t i = 0; i < count; ++i) {
                m_result.data.push_back(frame.byte(static_cast<unsigned int>(4 + i)));
            }
            finish(SimSdoStatus::Done);
            return {};
        }
        // A segmented upload requests its first segment with the toggle clear.
        m_toggle = false;
        return {make(requestId(m_node), 0x60, m_index, m_subindex, 0)};
    }
    case 0: {
        if (toggle(frame) != m_toggle) {
            return fail(SimSdoStatus::Failed, ABORT_TOGGLE);
        }
        // Bits 1-3 count unused bytes at the end: command 0x07 gives 3 unused, so bytes 1 to 4 are
        // kept and bit 0 ends the upload.
        unsigned int unused = (cmd >> 1) & 7;
        for (unsigned int i = 1; i <= 7 - unused; ++i) {
            m_result.data.push_back(frame.byte(i));
        }
        if ((cmd & 0x01) != 0) {
            finish(SimSdoStatus::Done);
            return {};
        }
        m_toggle = !m_toggle;
        return {make(requestId(m_node), static_cast<uint8_t>(0x60 | (m_toggle ? 0x10 : 0)), m_index, m_subindex, 0)};
    }
    default:
        return fail(SimSdoStatus::Failed, ABORT_COMMAND);
    }
}

std::vector<can_msg> SimSdoClient::handleDownloadResponse(const can_msg& frame)
{
    switch (specifier(frame)) {
    case 3:
        m_toggle = false;
        return {nextDownloadSegment()};
    case 1:
        if (toggle(frame) != m_toggle) {
            return fail(SimSdoStatus::Failed, ABORT_TOGGLE);
        }
        // The server has acknowledged the segment that held the end of the stream.
        if (m_lastSent) {
            finish(SimSdoStatus::Done);
            return {};
        }
        m_toggle = !m_toggle;
        return {nextDownloadSegment()};
    default:
        return fail(SimSdoStatus::Failed, ABORT_COMMAND);
    }
}

can_msg SimSdoClient::nextDownloadSegment()
{
    size_t remaining = m_stream.size() - m_position;
    size_t count = remaining < 7 ? remaining : 7;
    uint8_t cmd = static_cast<uint8_t>(m_toggle ? 0x10 : 0);
    // The segment holding the stream's end sets bit 0 and the unused count in bits 1-3: 3
    // remaining bytes give 8 + 1, command 0x09, or 0x19 with the toggle set.
    if (remaining <= 7) {
        cmd = static_cast<uint8_t>(cmd + (7 - count) * 2 + 1);
        m_lastSent = true;
    }
    can_msg segment(8, requestId(m_node), 0, 0);
    segment.setByte(0, cmd);
    for (size_t i = 0; i < count; ++i) {
        segment.setByte(static_cast<unsigned int>(1 + i), m_stream[m_position + i]);
    }
    m_position += count;
    return segment;
}

std::vector<can_msg> SimSdoClient::tick(unsigned int elapsedMs)
{
    if (!busy()) {
        return {};
    }
    // Block transfers time themselves inside m_block, so m_timerMs is not counted down for them.
    if (m_phase == Phase::Transfer && isBlock()) {
        return blockStep(m_block.tick(elapsedMs));
    }
    if (m_timerMs > elapsedMs) {
        m_timerMs -= elapsedMs;
        return {};
    }
    switch (m_phase) {
    case Phase::Transfer:
        return fail(SimSdoStatus::Timeout, ABORT_TIMEOUT);
    case Phase::Connecting:
        // The connect request is sent twice at most before giving up.
        if (m_handshakeRetried) {
            finish(SimSdoStatus::ConnectFailed);
            return {};
        }
        m_handshakeRetried = true;
        m_timerMs = m_handshakeTimeoutMs;
        return {connectRequest(m_node, m_server)};
    case Phase::Releasing:
        // The old server is gone; connect to the new one all the same.
        m_connected = 0;
        m_phase = Phase::Connecting;
        m_timerMs = m_handshakeTimeoutMs;
        return {connectRequest(m_node, m_server)};
    case Phase::Idle:
        break;
    }
    return {};
}

std::vector<can_msg> SimSdoClient::blockStep(std::vector<can_msg> out)
{
    switch (m_block.status()) {
    case SimSdoBlockClient::Status::Done:
        if (m_kind == Kind::BlockUpload) {
            m_result.data = m_block.data();
        }
        finish(SimSdoStatus::Done);
        break;
    case SimSdoBlockClient::Status::Failed:
        m_result.abortCode = m_block.abortCode();
        // A block transfer that aborted for a timeout is reported as Timeout, like a plain one.
        finish(m_result.abortCode == ABORT_TIMEOUT ? SimSdoStatus::Timeout : SimSdoStatus::Failed);
        break;
    case SimSdoBlockClient::Status::Running:
        break;
    }
    return out;
}

std::vector<can_msg> SimSdoClient::fail(SimSdoStatus status, uint32_t abortCode)
{
    m_result.abortCode = abortCode;
    finish(status);
    // The server is told of the failure with an abort carrying the same code.
    return {abort(requestId(m_node), m_index, m_subindex, abortCode)};
}

void SimSdoClient::finish(SimSdoStatus status)
{
    m_result.status = status;
    // In Idle, handleFrame drops further transfer responses; m_connected is left as it is.
    m_phase = Phase::Idle;
    m_timerMs = 0;
}
