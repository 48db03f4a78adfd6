/*
 * Implements SDO block transfer for the simulator. SimBlockSender sends 7-byte segments in paced
 * blocks and moves ahead on confirmations. SimBlockReceiver collects segments by sequence number,
 * confirms the in-order prefix and checks the closing CRC. The server keeps one session per client
 * node: an initiate frame creates it, and end, abort or receiver timeout removes it. The client
 * holds a single transfer and is reset by each start call. Both take frames through their handlers
 * and time through tick, return the frames to put on the bus, and can drop numbered segments
 * through optional loss functions.
 */
#include "tools/ctrlsim/sim_sdo_block.h"

#include "tools/ctrlsim/sim_sdo_frames.h"

using namespace SimSdoFrame;

namespace {

constexpr uint32_t ABORT_SEQUENCE = 0x05040003;
constexpr uint32_t ABORT_CRC = 0x05040004;

// A request of 0, or one above MAX_BLOCK, gets MAX_BLOCK. Any other request is kept as given.
unsigned int blockSizeOf(unsigned int requested)
{
    return requested == 0 || requested > SimBlockFrame::MAX_BLOCK ? SimBlockFrame::MAX_BLOCK : requested;
}

// Fills the leading bytes in order and leaves the rest zero.
can_msg bytes(uint32_t id, std::initializer_list<uint8_t> values)
{
    can_msg msg(8, id, 0, 0);
    unsigned int i = 0;
    for (uint8_t value : values) {
        msg.setByte(i++, value);
    }
    return msg;
}

} // namespace

namespace SimBlockFrame {

// The download initiate and the upload initiate response share command 0xC6 and a layout. The same
// holds for the pair built with 0xA4 below. They differ only in which side sends them, and so in
// the id the caller passes.
can_msg downloadInitiate(uint32_t id, uint16_t index, uint8_t subindex, uint32_t size)
{
    return make(id, 0xC6, index, subindex, size);
}

can_msg downloadInitiateResponse(uint32_t id, uint16_t index, uint8_t subindex, uint8_t blockSize)
{
    return make(id, 0xA4, index, subindex, blockSize);
}

can_msg uploadInitiate(uint32_t id, uint16_t index, uint8_t subindex, uint8_t blockSize)
{
    return make(id, 0xA4, index, subindex, blockSize);
}

can_msg uploadInitiateResponse(uint32_t id, uint16_t index, uint8_t subindex, uint32_t size)
{
    return make(id, 0xC6, index, subindex, size);
}

can_msg uploadStart(uint32_t id)
{
    return bytes(id, {0xA3});
}

// ackseq is the last sequence received in order, and blockSize is the size the sender is to use
// for the next block.
can_msg confirm(uint32_t id, uint8_t ackseq, uint8_t blockSize)
{
    return bytes(id, {0xA2, ackseq, blockSize});
}

// The unused byte count sits in bits 2-4 of the command, with the CRC little-endian in bytes 1-2.
// Example: 3 unused bytes give 0xC1 + 12 = 0xCD.
can_msg end(uint32_t id, unsigned int unused, uint16_t crc)
{
    return bytes(id, {static_cast<uint8_t>(0xC1 + (unused & 7) * 4), static_cast<uint8_t>(crc),
                         static_cast<uint8_t>(crc >> 8)});
}

can_msg endResponse(uint32_t id)
{
    return bytes(id, {0xA1});
}

} // namespace SimBlockFrame

// ---- sender -------------------------------------------------------------------------------

SimBlockSender::SimBlockSender(uint32_t id, std::vector<uint8_t> data, unsigned int paceMs, SimSegmentLoss loss)
    : m_id(id), m_data(std::move(data)), m_pace(paceMs == 0 ? 1 : paceMs), m_loss(std::move(loss))
{
}

// The first segment waits delayMs of ticks. Each later segment waits the pace interval.
void SimBlockSender::startBlock(unsigned int blockSize, unsigned int delayMs)
{
    m_blockSize = blockSizeOf(blockSize);
    m_sequence = 0;
    m_sending = true;
    m_timer = delayMs;
}

// Sends at most one segment per tick, however much time has passed. m_counter numbers every
// segment sent, resends included, and the loss function sees that number.
std::vector<can_msg> SimBlockSender::tick(unsigned int elapsedMs)
{
    std::vector<can_msg> out;
    if (!m_sending) {
        return out;
    }
    // The countdown only decreases while segments are pending, so time spent waiting for a
    // confirmation does not count.
    if (m_timer > elapsedMs) {
        m_timer -= elapsedMs;
        return out;
    }
    bool last = false;
    can_msg segment = nextSegment(last);
    // A dropped segment still uses up its sequence number, so the receiver sees a gap.
    if (m_loss && m_loss(m_counter++)) {
        ++m_lost;
    } else {
        out.push_back(segment);
    }
    // The block ends at the data's last segment or at the block size. Sending then stops until
    // confirm and startBlock.
    if (last || m_sequence >= m_blockSize) {
        m_sending = false;
    }
    m_timer = m_pace;
    return out;
}

// The data position comes from the segments already confirmed plus the place in the current block.
can_msg SimBlockSender::nextSegment(bool& last)
{
    ++m_sequence;
    // Example: with 5 segments confirmed, sequence 1 of the new block starts at byte 35.
    size_t start = (m_confirmed + m_sequence - 1) * 7;
    // With 20 bytes, segments start at bytes 0, 7 and 14, and the third is last because 14 + 7 ≥
    // 20. Empty data gives a single last segment with no payload. Unused payload bytes stay 0.
    last = start + 7 >= m_data.size();
    can_msg segment(8, m_id, 0, 0);
    segment.setByte(0, static_cast<uint8_t>(m_sequence | (last ? 0x80 : 0)));
    for (size_t i = 0; i < 7 && start + i < m_data.size(); ++i) {
        segment.setByte(static_cast<unsigned int>(1 + i), m_data[start + i]);
    }
    return segment;
}

// Returns false when ackseq exceeds the segments sent in this block. Segments after ackseq are
// sent again, because the next block starts right after the confirmed ones.
bool SimBlockSender::confirm(unsigned int ackseq, unsigned int nextBlockSize)
{
    // Example: segments 1-5 were sent and 3 was lost, so the receiver answers ackseq 2.
    // m_confirmed grows by 2, and the next block restarts with the old segment 3.
    if (ackseq > m_sequence) {
        return false;
    }
    m_confirmed += ackseq;
    m_blockSize = blockSizeOf(nextBlockSize);
    m_sequence = 0;
    m_sending = false;
    return true;
}

// The unused count is the padding of the final segment: three segments carrying 20 bytes leave 1.
// The CRC covers only the real data.
can_msg SimBlockSender::endFrame() const
{
    auto unused = static_cast<unsigned int>(segmentCount() * 7 - m_data.size());
    return SimBlockFrame::end(m_id, unused, crc16(m_data.data(), m_data.size()));
}

// ---- receiver -----------------------------------------------------------------------------

SimBlockReceiver::SimBlockReceiver(uint32_t id, uint16_t index, uint8_t subindex, SimSegmentLoss loss)
    : m_id(id), m_index(index), m_subindex(subindex), m_loss(std::move(loss))
{
}

// Receives one segment of the current block and confirms the block when it ends.
SimBlockReceiver::Step SimBlockReceiver::segment(const can_msg& frame)
{
    Step step;
    // A dropped segment is ignored entirely and does not reset the silence timer.
    if (m_loss && m_loss(m_counter++)) {
        ++m_lost;
        return step;
    }
    // Any segment that gets through ends a silent period and resets the count of reconfirmations.
    m_silentMs = 0;
    m_reconfirms = 0;
    unsigned int sequence = frame.byte(0) & 0x7F;
    bool last = (frame.byte(0) & 0x80) != 0;
    // Sequence numbers run from 1 to MAX_BLOCK. Anything else aborts the transfer.
    if (sequence == 0 || sequence > SimBlockFrame::MAX_BLOCK) {
        return fail(ABORT_SEQUENCE);
    }
    // Allows one extra segment of slack for the final segment's padding. The data already held
    // plus a worst-case block must stay within MAX_SIZE + 7.
    if (m_data.size() + sequence * 7 > MAX_SIZE + 7) {
        return fail(ABORT_NO_MEMORY);
    }
    // A resent segment overwrites whatever that sequence held before. Every segment stores all 7
    // payload bytes, padding included, and end strips the padding later.
    std::vector<uint8_t>& stored = m_block[sequence];
    stored.clear();
    for (unsigned int i = 1; i <= 7; ++i) {
        stored.push_back(frame.byte(i));
    }
    if (last) {
        m_lastSequence = sequence;
    }
    // The receiver always asks for MAX_BLOCK, so a full block ends at that sequence. Otherwise
    // only the last segment triggers a confirmation.
    if (last || sequence == SimBlockFrame::MAX_BLOCK) {
        step.out.push_back(confirmBlock());
    }
    return step;
}

// Builds the confirmation for the block received so far and moves its in-order part into m_data.
can_msg SimBlockReceiver::confirmBlock()
{
    unsigned int ackseq = 0;
    // Counts the unbroken run of sequences from 1, stopping at the last sequence once it is known.
    // Example: 1, 2, 4 and 5 (last) give ackseq 2, and only segments 1-2 are moved into m_data.
    while (m_block.count(ackseq + 1) != 0 && (m_lastSequence == 0 || ackseq < m_lastSequence)) {
        ++ackseq;
        const std::vector<uint8_t>& stored = m_block[ackseq];
        m_data.insert(m_data.end(), stored.begin(), stored.end());
    }
    // Complete only when the last segment and every segment before it have arrived.
    m_complete = m_lastSequence != 0 && ackseq == m_lastSequence;
    // Segments after a gap are discarded here, so the sender must resend them in its next block.
    m_block.clear();
    m_lastSequence = 0;
    return SimBlockFrame::confirm(m_id, static_cast<uint8_t>(ackseq), SimBlockFrame::MAX_BLOCK);
}

// Watches for silence while segments are expected and re-sends the confirmation when none arrive.
SimBlockReceiver::Step SimBlockReceiver::tick(unsigned int elapsedMs)
{
    Step step;
    if (m_complete) {
        return step;
    }
    m_silentMs += elapsedMs;
    // Silence is counted only until the transfer is complete. After that the end frame is awaited
    // without this timer.
    if (m_silentMs < RECONFIRM_MS) {
        return step;
    }
    m_silentMs = 0;
    // Each silent RECONFIRM_MS resends the confirmation of what is held, possibly with ackseq 0,
    // so the sender restarts from there. After MAX_RECONFIRMS silent periods in a row the transfer
    // aborts.
    if (++m_reconfirms > MAX_RECONFIRMS) {
        return fail(ABORT_TIMEOUT);
    }
    step.out.push_back(confirmBlock());
    return step;
}

// Returns the data without padding, after checking the CRC from the end frame.
std::optional<std::vector<uint8_t>> SimBlockReceiver::end(const can_msg& frame) const
{
    unsigned int unused = (frame.byte(0) >> 2) & 7;
    // Fails when the transfer is incomplete or when the unused count exceeds the data held.
    // Callers answer every nullopt with the CRC abort.
    if (!m_complete || unused > m_data.size()) {
        return std::nullopt;
    }
    // Strips the padding named in the end frame before the CRC is computed over the rest.
    std::vector<uint8_t> data(m_data.begin(), m_data.end() - unused);
    uint16_t crc = static_cast<uint16_t>(frame.byte(1) | (frame.byte(2) << 8));
    if (crc16(data.data(), data.size()) != crc) {
        return std::nullopt;
    }
    return data;
}

// Builds the abort frame without changing receiver state. Its owner drops the session or marks the
// transfer failed.
SimBlockReceiver::Step SimBlockReceiver::fail(uint32_t code)
{
    Step step;
    step.abortCode = code;
    step.out.push_back(abort(m_id, m_index, m_subindex, code));
    return step;
}

// ---- server -------------------------------------------------------------------------------

bool SimSdoBlockServer::isBlockInitiate(const can_msg& frame)
{
    // Examples: 0xC6 has top bits 6 with bit 0 clear, which is a download initiate. 0xA4 has top
    // bits 5 with the low two bits clear, which is an upload initiate. 0xA3 (upload start) fails
    // the test.
    uint8_t cmd = frame.byte(0);
    return (cmd >> 5) == 6 ? (cmd & 0x01) == 0 : (cmd >> 5) == 5 && (cmd & 0x03) == 0;
}

// Sessions copy the loss functions when they are created, so a change here applies only to later
// transfers.
void SimSdoBlockServer::setLoss(SimSegmentLoss send, SimSegmentLoss receive)
{
    m_sendLoss = std::move(send);
    m_receiveLoss = std::move(receive);
}

// A client without a session has its frame taken as an initiate. Otherwise the frame goes to the
// handler for the session's phase.
std::vector<can_msg> SimSdoBlockServer::handleRequest(uint8_t client, const can_msg& frame)
{
    auto it = m_sessions.find(client);
    if (it == m_sessions.end()) {
        return initiate(client, frame);
    }
    Session& session = it->second;
    if (session.phase == Session::Phase::Receiving) {
        return received(client, session, frame);
    }
    return sent(client, session, frame);
}

// Checks the requested object, starts a receiving or sending session for this client, and answers
// the initiate.
std::vector<can_msg> SimSdoBlockServer::initiate(uint8_t client, const can_msg& frame)
{
    uint16_t idx = index(frame);
    uint8_t sub = subindex(frame);
    std::optional<std::vector<uint8_t>> object = m_objects.read(idx, sub);
    Session session;
    session.index = idx;
    session.subindex = sub;
    // Specifier 6 is a download. It needs an existing, writable object and an announced size
    // within MAX_SIZE.
    if (specifier(frame) == 6) {
        if (!object) {
            return abortFor(client, idx, sub, ABORT_NO_OBJECT);
        }
        if (!m_objects.writable(idx, sub)) {
            return abortFor(client, idx, sub, ABORT_READ_ONLY);
        }
        if (data(frame) > SimBlockReceiver::MAX_SIZE) {
            return abortFor(client, idx, sub, ABORT_NO_MEMORY);
        }
        session.phase = Session::Phase::Receiving;
        session.receiver = SimBlockReceiver(responseId(client), idx, sub, m_receiveLoss);
        m_sessions[client] = std::move(session);
        return {SimBlockFrame::downloadInitiateResponse(responseId(client), idx, sub, SimBlockFrame::MAX_BLOCK)};
    }
    // An upload of a missing or empty object aborts.
    if (!object || object->empty()) {
        return abortFor(client, idx, sub, ABORT_NO_OBJECT);
    }
    auto size = static_cast<uint32_t>(object->size());
    session.phase = Session::Phase::AwaitStart;
    // The client's requested block size is taken from byte 4, and 0 means MAX_BLOCK. Segments wait
    // for the client's start command.
    session.blockSize = blockSizeOf(frame.byte(4));
    session.sender = SimBlockSender(responseId(client), std::move(*object), m_paceMs, m_sendLoss);
    m_sessions[client] = std::move(session);
    return {SimBlockFrame::uploadInitiateResponse(responseId(client), idx, sub, size)};
}

// Until the receiver is complete, every frame is taken as a segment. After that only an end frame
// is accepted.
std::vector<can_msg> SimSdoBlockServer::received(uint8_t client, Session& session, const can_msg& frame)
{
    if (!session.receiver.complete()) {
        SimBlockReceiver::Step step = session.receiver.segment(frame);
        m_stats.segmentsLost = session.receiver.segmentsLost();
        if (step.abortCode != 0) {
            forget(client);
        }
        return step.out;
    }
    // Accepts command bytes such as 0xC1 or 0xCD, meaning any unused count. A segment arriving
    // late, such as one with sequence 3, is rejected.
    if (frame.byte(0) < 0xC1 || (frame.byte(0) & 0xE3) != 0xC1) {
        return abortFor(client, session.index, session.subindex, ABORT_COMMAND);
    }
    // A failed end check increases crcErrors and aborts with the CRC code. A successful one writes
    // the object and ends the session.
    std::optional<std::vector<uint8_t>> data = session.receiver.end(frame);
    if (!data) {
        ++m_stats.crcErrors;
        return abortFor(client, session.index, session.subindex, ABORT_CRC);
    }
    m_objects.write(session.index, session.subindex, std::move(*data));
    ++m_stats.downloads;
    forget(client);
    return {SimBlockFrame::endResponse(responseId(client))};
}

// Advances an upload session: start, then confirmations, then the end response. Any other command
// aborts and removes the session.
std::vector<can_msg> SimSdoBlockServer::sent(uint8_t client, Session& session, const can_msg& frame)
{
    uint8_t cmd = frame.byte(0);
    switch (session.phase) {
    case Session::Phase::AwaitStart:
        if (cmd == 0xA3) {
            session.phase = Session::Phase::Sending;
            // The first segment goes out after 4 ms of ticks.
            session.sender.startBlock(session.blockSize, 4);
            return {};
        }
        break;
    case Session::Phase::Sending:
        if (cmd == 0xA2) {
            // An ackseq above the segments sent aborts. Otherwise the next block uses the size the
            // client sends in byte 2.
            if (!session.sender.confirm(frame.byte(1), frame.byte(2))) {
                return abortFor(client, session.index, session.subindex, ABORT_SEQUENCE);
            }
            m_stats.segmentsLost = session.sender.segmentsLost();
            if (session.sender.allConfirmed()) {
                session.phase = Session::Phase::AwaitEndResponse;
                return {session.sender.endFrame()};
            }
            // The next block uses the block size the client gave in byte 2 of its confirmation.
            session.sender.startBlock(frame.byte(2), 4);
            return {};
        }
        break;
    case Session::Phase::AwaitEndResponse:
        if (cmd == 0xA1) {
            ++m_stats.uploads;
            forget(client);
            return {};
        }
        break;
    case Session::Phase::Receiving:
        break;
    }
    return abortFor(client, session.index, session.subindex, ABORT_COMMAND);
}

// Sending sessions emit their due segments. Receiving sessions may reconfirm or abort on silence.
std::vector<can_msg> SimSdoBlockServer::tick(unsigned int elapsedMs)
{
    std::vector<can_msg> out;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        Session& session = it->second;
        bool failed = false;
        if (session.phase == Session::Phase::Sending) {
            for (const can_msg& msg : session.sender.tick(elapsedMs)) {
                out.push_back(msg);
            }
        } else if (session.phase == Session::Phase::Receiving) {
            SimBlockReceiver::Step step = session.receiver.tick(elapsedMs);
            out.insert(out.end(), step.out.begin(), step.out.end());
            failed = step.abortCode != 0;
        }
        // A session whose receiver timed out is erased, and its abort frame is already in out.
        // erase returns the next iterator, so iteration continues correctly.
        it = failed ? m_sessions.erase(it) : std::next(it);
    }
    return out;
}

// The session is removed first. The response id is derived from the client, so the abort also
// works when no session exists.
std::vector<can_msg> SimSdoBlockServer::abortFor(uint8_t client, uint16_t idx, uint8_t sub, uint32_t code)
{
    forget(client);
    return {abort(responseId(client), idx, sub, code)};
}

// ---- client -------------------------------------------------------------------------------

std::vector<can_msg> SimSdoBlockClient::startUpload(uint32_t requestId, uint16_t index, uint8_t subindex,
    SimSegmentLoss loss)
{
    // Everything except the response timeout is reset, so no state from an earlier transfer
    // carries over.
    const unsigned int responseTimeoutMs = m_responseTimeoutMs;
    *this = SimSdoBlockClient{};
    m_responseTimeoutMs = responseTimeoutMs;
    m_upload = true;
    m_id = requestId;
    m_index = index;
    m_subindex = subindex;
    m_loss = std::move(loss);
    m_timerMs = m_responseTimeoutMs;
    return {SimBlockFrame::uploadInitiate(m_id, index, subindex, SimBlockFrame::MAX_BLOCK)};
}

std::vector<can_msg> SimSdoBlockClient::startDownload(uint32_t requestId, uint16_t index, uint8_t subindex,
    std::vector<uint8_t> data, unsigned int paceMs, SimSegmentLoss loss)
{
    // paceMs is passed on as given, and the sender turns 0 into 1 ms.
    const unsigned int responseTimeoutMs = m_responseTimeoutMs;
    *this = SimSdoBlockClient{};
    m_responseTimeoutMs = responseTimeoutMs;
    m_id = requestId;
    m_index = index;
    m_subindex = subindex;
    m_pace = paceMs;
    m_loss = std::move(loss);
    m_data = std::move(data);
    m_timerMs = m_responseTimeoutMs;
    return {SimBlockFrame::downloadInitiate(m_id, index, subindex, static_cast<uint32_t>(m_data.size()))};
}

// Once the transfer has ended, frames are ignored.
std::vector<can_msg> SimSdoBlockClient::handleFrame(const can_msg& frame)
{
    if (m_status != Status::Running) {
        return {};
    }
    // Any frame while running rearms the response timer, even one that then ends in an abort.
    m_timerMs = m_responseTimeoutMs;
    uint8_t cmd = frame.byte(0);
    switch (m_phase) {
    case Phase::AwaitInitiateResponse:
        // An upload initiate response counts only when it names the requested index and subindex.
        // The client then answers with the start command and begins receiving.
        if (m_upload && (cmd & 0xE1) == 0xC0 && index(frame) == m_index && subindex(frame) == m_subindex) {
            m_phase = Phase::Receiving;
            m_receiver = SimBlockReceiver(m_id, m_index, m_subindex, m_loss);
            return {SimBlockFrame::uploadStart(m_id)};
        }
        // For a download the server's block size comes from byte 4. The first segment follows
        // after 1 ms of ticks.
        if (!m_upload && (cmd & 0xE3) == 0xA0 && index(frame) == m_index && subindex(frame) == m_subindex) {
            m_phase = Phase::Sending;
            m_sender = SimBlockSender(m_id, m_data, m_pace, m_loss);
            m_sender.startBlock(frame.byte(4), 1);
            return {};
        }
        break;
    case Phase::Sending:
    case Phase::AwaitConfirmation:
        // Confirmations are also accepted while the block is still being sent. The sender then
        // drops the rest of the block and restarts right after ackseq.
        if (cmd == 0xA2) {
            if (!m_sender.confirm(frame.byte(1), frame.byte(2))) {
                return fail(ABORT_SEQUENCE);
            }
            if (m_sender.allConfirmed()) {
                m_phase = Phase::AwaitEndResponse;
                return {m_sender.endFrame()};
            }
            m_phase = Phase::Sending;
            m_sender.startBlock(frame.byte(2), 1);
            return {};
        }
        break;
    case Phase::AwaitEndResponse:
        if (cmd == 0xA1) {
            m_status = Status::Done;
            return {};
        }
        break;
    // Segments are received until complete, then the end frame is checked. A successful check
    // stores the data and answers with the end response.
    case Phase::Receiving:
        if (!m_receiver.complete()) {
            SimBlockReceiver::Step step = m_receiver.segment(frame);
            if (step.abortCode != 0) {
                m_abortCode = step.abortCode;
                m_status = Status::Failed;
            }
            return step.out;
        }
        // A frame that is neither a valid end frame nor handled by any branch falls through and
        // aborts.
        if ((cmd & 0xE3) == 0xC1) {
            std::optional<std::vector<uint8_t>> data = m_receiver.end(frame);
            if (!data) {
                return fail(ABORT_CRC);
            }
            m_data = std::move(*data);
            m_status = Status::Done;
            return {SimBlockFrame::endResponse(m_id)};
        }
        break;
    }
    return fail(ABORT_COMMAND);
}

// Sends segments, runs the receiver's silence timer, or counts down the response timer, depending
// on the phase.
std::vector<can_msg> SimSdoBlockClient::tick(unsigned int elapsedMs)
{
    if (m_status != Status::Running) {
        return {};
    }
    // When a block is fully sent, the phase moves to waiting for its confirmation with a fresh
    // response timer.
    if (m_phase == Phase::Sending) {
        std::vector<can_msg> out = m_sender.tick(elapsedMs);
        if (!m_sender.sending()) {
            m_phase = Phase::AwaitConfirmation;
            m_timerMs = m_responseTimeoutMs;
        }
        return out;
    }
    // While receiving, the receiver's reconfirm logic handles silence. Once it is complete, the
    // response timer below waits for the end frame.
    if (m_phase == Phase::Receiving && !m_receiver.complete()) {
        SimBlockReceiver::Step step = m_receiver.tick(elapsedMs);
        if (step.abortCode != 0) {
            m_abortCode = step.abortCode;
            m_status = Status::Failed;
        }
        return step.out;
    }
    // In every other phase the transfer aborts when the timer runs out with no frame.
    if (m_timerMs > elapsedMs) {
        m_timerMs -= elapsedMs;
        return {};
    }
    return fail(ABORT_TIMEOUT);
}

// Records the code, ends the transfer as failed and returns the abort frame to send.
std::vector<can_msg> SimSdoBlockClient::fail(uint32_t code)
{
    m_abortCode = code;
    m_status = Status::Failed;
    return {abort(m_id, m_index, m_subindex, code)};
}
