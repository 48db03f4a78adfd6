/*
 * Serves the SDO requests of simulated clients from an in-memory object map. handleFrame sorts
 * frames by function code: boot-ups and connection frames update the set of connected clients, and
 * requests go through handleRequest. handleRequest hands block transfers to m_blocks and runs
 * expedited and segmented transfers itself, with one Transfer per client in m_transfers. forget()
 * drops both kinds of per-client state, and each initiate clears it first, so a new request
 * replaces an unfinished one. Expedited and segmented downloads reach the map only through
 * finishDownload, after their CRC matches.
 */
#include "tools/ctrlsim/sim_sdo_server.h"

#include "tools/ctrlsim/sim_sdo_frames.h"

using namespace SimSdoFrame;

// The block server gets three callbacks over the same map: read an object, test that it exists and
// is writable, and write it. A write to an object removed in the meantime is dropped, and a
// successful write calls the write handler.
SimSdoServer::SimSdoServer(uint8_t node)
    : m_node(node), m_blocks(SimSdoBlockServer::Objects{
                        [this](uint16_t idx, uint8_t sub) { return object(idx, sub); },
                        [this](uint16_t idx, uint8_t sub) {
                            auto it = m_objects.find(key(idx, sub));
                            return it != m_objects.end() && it->second.writable;
                        },
                        [this](uint16_t idx, uint8_t sub, std::vector<uint8_t> data) {
                            auto it = m_objects.find(key(idx, sub));
                            if (it == m_objects.end()) {
                                return;
                            }
                            it->second.data = std::move(data);
                            if (m_onWrite) {
                                // The handler is copied before the call, so the callable stays
                                // alive even if the handler replaces itself through
                                // setWriteHandler.
                                WriteHandler handler = m_onWrite;
                                handler(idx, sub, it->second.data);
                            }
                        }})
{
}

void SimSdoServer::setObject(uint16_t index, uint8_t subindex, std::vector<uint8_t> data, bool writable)
{
    // Replaces any object already at this key, data and writability together.
    m_objects[key(index, subindex)] = Object{std::move(data), writable};
}

void SimSdoServer::removeObject(uint16_t index, uint8_t subindex)
{
    m_objects.erase(key(index, subindex));
}

std::optional<std::vector<uint8_t>> SimSdoServer::object(uint16_t index, uint8_t subindex) const
{
    auto it = m_objects.find(key(index, subindex));
    if (it == m_objects.end()) {
        return std::nullopt;
    }
    return it->second.data;
}

std::vector<can_msg> SimSdoServer::handleFrame(const can_msg& frame)
{
    uint32_t id = frame.msg_id;
    if (id > 0x7FF) {
        return {};
    }
    // Splits the identifier into function code and node: 0x645 gives function 0x640 and node 5.
    uint32_t function = id & 0x7C0;
    uint8_t node = static_cast<uint8_t>(id & 0x3F);
    if (function == 0x700 && frame.frame >= 1 && frame.byte(0) == 0) {
        // A client that boots has forgotten its connection.
        forget(node);
        m_connected.erase(node);
        return {};
    }
    // Connection and SDO frames must have length 8; other lengths are ignored without an answer.
    if (frame.frame != 8) {
        return {};
    }
    if (function == 0x400) {
        return handleConnection(frame);
    }
    // Requests from nodes outside 1-62, and from unconnected clients while m_requireConnection
    // holds, get no answer at all, not even an abort.
    if (function == 0x640 && node >= 1 && node <= 62) {
        if (m_requireConnection && !isConnected(node)) {
            return {};
        }
        return handleRequest(node, frame);
    }
    return {};
}

std::vector<can_msg> SimSdoServer::handleConnection(const can_msg& frame)
{
    uint16_t idx = index(frame);
    // Any other index on a 0x400 id, such as another server's 0x1280 response, is ignored.
    if (idx != CONNECT_INDEX && idx != RELEASE_INDEX) {
        return {};
    }
    // Bit 7 of both node bytes is masked off; a request from this node itself or from a node
    // outside 1-62 is ignored.
    uint8_t server = frame.byte(4) & 0x7F;
    uint8_t client = frame.byte(5) & 0x7F;
    if (client < 1 || client > 62 || client == m_node) {
        return {};
    }
    if (server != m_node) {
        // The client has turned to another server.
        if (idx == CONNECT_INDEX) {
            forget(client);
            m_connected.erase(client);
        }
        return {};
    }
    // A connect or release addressed to this node first ends any transfer of the client; a
    // repeated connect is answered again, and the client stays in the set only once.
    forget(client);
    if (idx == CONNECT_INDEX) {
        m_connected.insert(client);
        return {connectResponse(m_node, client)};
    }
    m_connected.erase(client);
    return {releaseResponse(m_node, client)};
}

std::vector<can_msg> SimSdoServer::handleRequest(uint8_t client, const can_msg& frame)
{
    // An abort from a client ends its transfer and is counted only when a transfer was running; it
    // is never answered.
    if (isAbort(frame)) {
        if (m_transfers.count(client) != 0 || m_blocks.active(client)) {
            ++m_stats.abortsReceived;
            forget(client);
        }
        return {};
    }
    // While a block transfer runs, every frame of that client goes to the block server, and a
    // block initiate cancels any segmented transfer.
    if (m_blocks.active(client) || SimSdoBlockServer::isBlockInitiate(frame)) {
        m_transfers.erase(client);
        return m_blocks.handleRequest(client, frame);
    }
    // Specifier in bits 7-5: 1 initiates a download, 0 is a download segment, 2 initiates an
    // upload, 3 is an upload segment; anything else aborts with 0x05040001.
    switch (specifier(frame)) {
    case 1:
        return initiateDownload(client, frame);
    case 0:
        return downloadSegment(client, frame);
    case 2:
        return initiateUpload(client, frame);
    case 3:
        return uploadSegment(client, frame);
    default:
        forget(client);
        return {abortFor(client, index(frame), subindex(frame), ABORT_COMMAND)};
    }
}

can_msg SimSdoServer::abortFor(uint8_t client, uint16_t idx, uint8_t sub, uint32_t code)
{
    ++m_stats.abortsSent;
    return abort(responseId(client), idx, sub, code);
}

void SimSdoServer::forget(uint8_t client)
{
    m_transfers.erase(client);
    m_blocks.forget(client);
}

std::vector<can_msg> SimSdoServer::initiateDownload(uint8_t client, const can_msg& frame)
{
    forget(client);
    uint16_t idx = index(frame);
    uint8_t sub = subindex(frame);
    auto it = m_objects.find(key(idx, sub));
    if (it == m_objects.end()) {
        return {abortFor(client, idx, sub, ABORT_NO_OBJECT)};
    }
    if (!it->second.writable) {
        return {abortFor(client, idx, sub, ABORT_READ_ONLY)};
    }
    uint8_t cmd = command(frame);
    // With both the expedited and the size bits set, bits 3-2 give the unused byte count: command
    // 0x27 has n = 1, so 3 bytes count; without the size bit all 4 count.
    bool expedited = (cmd & 0x02) != 0;
    bool sized = (cmd & 0x01) != 0;
    Transfer transfer;
    transfer.kind = Transfer::Kind::Download;
    transfer.index = idx;
    transfer.subindex = sub;
    if (expedited) {
        size_t count = sized ? 4 - ((cmd >> 2) & 3) : 4;
        uint8_t bytes[4] = {frame.byte(4), frame.byte(5), frame.byte(6), frame.byte(7)};
        // The expedited payload includes the CRC, so at most 2 data bytes fit; fewer than 2 bytes
        // fail in finishDownload and abort with 0x08000000.
        if (!finishDownload(transfer, bytes, count)) {
            return {abortFor(client, idx, sub, ABORT_GENERAL)};
        }
        return {make(responseId(client), 0x60, idx, sub, 0)};
    }
    if (sized) {
        uint32_t size = data(frame);
        // The announced size includes the 2 CRC bytes, so 0 or 1 is rejected and up to
        // MAX_DOWNLOAD_SIZE + 2 is accepted; the size < 2 test runs first, so the subtraction
        // cannot wrap.
        if (size < 2 || size - 2 > MAX_DOWNLOAD_SIZE) {
            return {abortFor(client, idx, sub, ABORT_NO_MEMORY)};
        }
        transfer.announced = size;
    }
    m_transfers[client] = transfer;
    return {make(responseId(client), 0x60, idx, sub, 0)};
}

std::vector<can_msg> SimSdoServer::downloadSegment(uint8_t client, const can_msg& frame)
{
    auto it = m_transfers.find(client);
    if (it == m_transfers.end() || it->second.kind != Transfer::Kind::Download) {
        forget(client);
        return {abortFor(client, 0, 0, ABORT_COMMAND)};
    }
    Transfer& transfer = it->second;
    if (toggle(frame) != transfer.toggle) {
        can_msg reply = abortFor(client, transfer.index, transfer.subindex, ABORT_TOGGLE);
        forget(client);
        return {reply};
    }
    uint8_t cmd = command(frame);
    // Bits 3-1 give the unused bytes of bytes 1-7: command 0x0B (toggle 0, n = 5, last) carries 2
    // bytes.
    unsigned int unused = (cmd >> 1) & 7;
    for (unsigned int i = 1; i <= 7 - unused; ++i) {
        transfer.buffer.push_back(frame.byte(i));
    }
    // The limit covers data and CRC together, so a download running past its announced size aborts
    // at the first segment that exceeds it.
    size_t limit = transfer.announced != 0 ? transfer.announced : MAX_DOWNLOAD_SIZE + 2;
    if (transfer.buffer.size() > limit) {
        can_msg reply = abortFor(client, transfer.index, transfer.subindex, ABORT_NO_MEMORY);
        forget(client);
        return {reply};
    }
    // The confirmation echoes the toggle of this segment; the toggle then flips to the value
    // expected next.
    std::vector<can_msg> out{make(responseId(client), static_cast<uint8_t>(0x20 | (transfer.toggle ? 0x10 : 0)),
        transfer.index, transfer.subindex, 0)};
    transfer.toggle = !transfer.toggle;
    if ((cmd & 0x01) != 0) {
        // The transfer is moved out first because forget() erases the map entry that `transfer`
        // refers to. The confirmation is returned either way, and a CRC mismatch or a missing
        // object leaves the map unchanged and counts in crcErrors.
        Transfer done = std::move(transfer);
        forget(client);
        if (!finishDownload(done, done.buffer.data(), done.buffer.size())) {
            ++m_stats.crcErrors;
        }
    }
    return out;
}

bool SimSdoServer::finishDownload(const Transfer& transfer, const uint8_t* bytes, size_t length)
{
    if (length < 2) {
        return false;
    }
    size_t dataLength = length - 2;
    // The CRC follows the data, low byte first; only the dataLength bytes before it are stored.
    uint16_t received = static_cast<uint16_t>(bytes[dataLength] | (bytes[dataLength + 1] << 8));
    if (crc16(bytes, dataLength) != received) {
        return false;
    }
    auto it = m_objects.find(key(transfer.index, transfer.subindex));
    if (it == m_objects.end()) {
        return false;
    }
    it->second.data.assign(bytes, bytes + dataLength);
    ++m_stats.downloads;
    if (m_onWrite) {
        WriteHandler handler = m_onWrite;
        handler(transfer.index, transfer.subindex, it->second.data);
    }
    return true;
}

std::vector<can_msg> SimSdoServer::initiateUpload(uint8_t client, const can_msg& frame)
{
    forget(client);
    uint16_t idx = index(frame);
    uint8_t sub = subindex(frame);
    auto it = m_objects.find(key(idx, sub));
    // An empty object cannot be uploaded and aborts as if missing.
    if (it == m_objects.end() || it->second.data.empty()) {
        return {abortFor(client, idx, sub, ABORT_NO_OBJECT)};
    }
    const std::vector<uint8_t>& bytes = it->second.data;
    if (bytes.size() <= 4) {
        // Expedited reply with size: 0x43 plus 4 per unused byte, so 3 bytes give 0x47 and 1 byte
        // gives 0x4F; the unused bytes stay 0.
        can_msg reply = make(responseId(client), static_cast<uint8_t>(0x43 + (4 - bytes.size()) * 4), idx, sub, 0);
        for (size_t i = 0; i < bytes.size(); ++i) {
            reply.setByte(static_cast<unsigned int>(4 + i), bytes[i]);
        }
        ++m_stats.uploads;
        return {reply};
    }
    Transfer transfer;
    transfer.kind = Transfer::Kind::Upload;
    transfer.index = idx;
    transfer.subindex = sub;
    // The transfer keeps its own copy, so changes to the object during the upload do not affect
    // the bytes sent.
    transfer.buffer = bytes;
    m_transfers[client] = std::move(transfer);
    return {make(responseId(client), 0x41, idx, sub, static_cast<uint32_t>(bytes.size()))};
}

std::vector<can_msg> SimSdoServer::uploadSegment(uint8_t client, const can_msg& frame)
{
    auto it = m_transfers.find(client);
    if (it == m_transfers.end() || it->second.kind != Transfer::Kind::Upload) {
        forget(client);
        return {abortFor(client, index(frame), subindex(frame), ABORT_COMMAND)};
    }
    Transfer& transfer = it->second;
    if (toggle(frame) != transfer.toggle) {
        can_msg reply = abortFor(client, transfer.index, transfer.subindex, ABORT_TOGGLE);
        forget(client);
        return {reply};
    }
    // Each segment carries up to 7 bytes: 10 bytes go out as 7, then 3 with command 0x19 (toggle
    // set, n = 4, last bit).
    size_t remaining = transfer.buffer.size() - transfer.position;
    size_t count = remaining < 7 ? remaining : 7;
    bool last = remaining <= 7;
    uint8_t cmd = static_cast<uint8_t>(transfer.toggle ? 0x10 : 0);
    if (last) {
        cmd = static_cast<uint8_t>(cmd + (7 - count) * 2 + 1);
    }
    can_msg segment(8, responseId(client), 0, 0);
    segment.setByte(0, cmd);
    for (size_t i = 0; i < count; ++i) {
        segment.setByte(static_cast<unsigned int>(1 + i), transfer.buffer[transfer.position + i]);
    }
    transfer.position += count;
    transfer.toggle = !transfer.toggle;
    if (last) {
        ++m_stats.uploads;
        forget(client);
    }
    return {segment};
}
