/*
 * Turns SDO frames into one-line text on a stream, separately for frames sent by clients and by
 * servers: the command specifier picks the printer, and for block frames the low bits of byte 0
 * pick the subcommand. Per node it keeps a flag saying that one side is sending block data; a
 * frame seen in the other direction sets the flag, and while it is set that side's frames are
 * printed as block output until one with bit 7 of byte 0 set ends it. Numbers are printed in
 * decimal without changing the stream's own flags.
 */
#include "liboxcan/stack/sdo_logger.h"

#include "liboxcan/stack/sdo_frame.h"

namespace {

// Bit 4 is printed as the toggle t, bit 0 as c or s, and bits 1 and 2 as e, s or crc depending on
// the frame.
unsigned int bit(const can_msg& msg, unsigned int index) { return (msg.byte(0) >> index) & 1u; }
// Example: command 0x15 gives (0x15 >> 1) & 7 = 2 unused segment bytes.
unsigned int segmentUnused(const can_msg& msg) { return (msg.byte(0) >> 1) & 7u; }
// Example: command 0x4B gives (0x4B >> 2) & 3 = 2 unused expedited bytes.
unsigned int initiateUnused(const can_msg& msg) { return (msg.byte(0) >> 2) & 3u; }
// Three bits, 4 to 2, unlike the two bits of an initiate.
unsigned int blockUnused(const can_msg& msg) { return (msg.byte(0) >> 2) & 7u; }
unsigned int mux(const can_msg& msg) { return SdoFrame::multiplexer(msg); }
unsigned int word(const can_msg& msg) { return SdoFrame::data(msg); }

// Writes with decimal numbers and restores the stream's flags afterwards.
class DecimalScope {
public:
    // Saved at construction and put back by the destructor, so the caller's base and other flags
    // also survive the early returns of the log functions.
    explicit DecimalScope(std::ostream& out) : m_out(out), m_flags(out.flags()) { out << std::dec; }
    ~DecimalScope() { m_out.flags(m_flags); }
    DecimalScope(const DecimalScope&) = delete;
    DecimalScope& operator=(const DecimalScope&) = delete;

private:
    std::ostream& m_out;
    std::ios_base::fmtflags m_flags;
};

} // namespace

void SdoLogger::log_download_seg(const can_msg& msg, std::ostream& out)
{
    out << " download_seg" << " t:" << bit(msg, 4) << " n:" << segmentUnused(msg) << " c:" << bit(msg, 0);
}

void SdoLogger::log_init_download(const can_msg& msg, std::ostream& out)
{
    out << " init download_seg" << " n:" << initiateUnused(msg) << " e:" << bit(msg, 1) << " s:" << bit(msg, 0)
        << " m:" << mux(msg) << " d:" << word(msg);
}

void SdoLogger::log_init_upload(const can_msg& msg, std::ostream& out)
{
    out << " init upload_seg " << " m:" << mux(msg);
}

void SdoLogger::log_upload_seg_request(const can_msg& msg, std::ostream& out)
{
    out << " upload_seg " << " t:" << bit(msg, 4);
}

void SdoLogger::log_abort(const can_msg& msg, std::ostream& out)
{
    out << " abort_transfer" << " m:" << mux(msg) << " d:" << word(msg);
}

void SdoLogger::log_block_upload_init(const can_msg& msg, std::ostream& out)
{
    out << " block_upload init" << " crc:" << bit(msg, 2) << " m:" << mux(msg) << " blk:"
        << static_cast<unsigned int>(msg.byte(4)) << " pst:" << static_cast<unsigned int>(msg.byte(5));
}

void SdoLogger::log_block_upload_end_response(const can_msg& /*msg*/, std::ostream& out)
{
    out << " block_upload end response";
}

void SdoLogger::log_block_upload_confirm(const can_msg& msg, std::ostream& out)
{
    out << " block_upload confirm" << " ack:" << static_cast<unsigned int>(msg.byte(1)) << " blk:"
        << static_cast<unsigned int>(msg.byte(2));
}

void SdoLogger::log_block_upload_start(const can_msg& /*msg*/, std::ostream& out)
{
    out << " block_upload request";
}

void SdoLogger::log_block_download_init(const can_msg& msg, std::ostream& out)
{
    out << " block_download init crc:" << bit(msg, 2) << " s:" << bit(msg, 1) << " m:" << mux(msg) << " size:"
        << word(msg);
}

void SdoLogger::log_block_download_end(const can_msg& msg, std::ostream& out)
{
    // The crc printed is bytes 1 to 3 read as the multiplexer field.
    out << " block_download end n: " << blockUnused(msg) << " crc:" << mux(msg);
}

void SdoLogger::log_upload_seg_response(const can_msg& msg, std::ostream& out)
{
    out << " upload_seg response t:" << bit(msg, 4) << " n:" << segmentUnused(msg) << " c:" << bit(msg, 0);
}

void SdoLogger::log_download_seg_response(const can_msg& msg, std::ostream& out)
{
    out << " download_seg response" << " t:" << bit(msg, 4);
}

void SdoLogger::log_init_upload_response(const can_msg& msg, std::ostream& out)
{
    out << " init upload_seg response" << " n:" << initiateUnused(msg) << " e:" << bit(msg, 1) << " s:"
        << bit(msg, 0) << " m:" << mux(msg) << " d:" << word(msg);
}

void SdoLogger::log_init_download_response(const can_msg& msg, std::ostream& out)
{
    out << " init download_seg response" << " m:" << mux(msg);
}

void SdoLogger::log_block_download_init_response(const can_msg& msg, std::ostream& out)
{
    out << " block _download init response" << " crc:" << bit(msg, 2) << " m:" << mux(msg) << " blk:"
        << static_cast<unsigned int>(msg.byte(4));
}

void SdoLogger::log_block_download_confirm(const can_msg& msg, std::ostream& out)
{
    out << " block_download confirm" << " ack:" << static_cast<unsigned int>(msg.byte(1)) << " blk:"
        << static_cast<unsigned int>(msg.byte(2));
}

void SdoLogger::log_block_download_end_response(const can_msg& /*msg*/, std::ostream& out)
{
    out << " block_download end";
}

void SdoLogger::log_block_upload_init_response(const can_msg& msg, std::ostream& out)
{
    out << " block_upload init response" << " crc:" << bit(msg, 2) << " s:" << bit(msg, 1) << " m:" << mux(msg)
        << " size:" << word(msg);
}

void SdoLogger::log_block_upload_end(const can_msg& msg, std::ostream& out)
{
    out << " block upload end" << " n:" << blockUnused(msg) << " crc:" << mux(msg);
}

// Returns true when the frame was printed here as block data. Frames with bit 7 clear stay block
// output; the first with it set clears the flag and, unless it is an abort, is printed as the
// block's end. An abort returns false so the caller decodes and prints it as one.
bool SdoLogger::logBlockOutput(const can_msg& msg, std::ostream& out, bool& streaming, const char* who)
{
    if (!streaming) {
        return false;
    }
    if ((msg.byte(0) & 0x80) == 0) {
        out << ' ' << who << " block output";
        return true;
    }
    streaming = false;
    if (SdoFrame::isAbort(msg)) {
        return false;
    }
    out << ' ' << who << " block output end";
    return true;
}

void SdoLogger::log_client_msg(can_msg& msg, std::ostream* out)
{
    if (out == nullptr) {
        return;
    }
    DecimalScope decimal(*out);
    // The low 6 bits of the identifier give the node, 0 to 63; nodes at or above NODE_COUNT share
    // m_spare.
    unsigned int node = msg.msg_id & 0x3F;
    // A reference, so logBlockOutput clearing the flag ends streaming for this node.
    bool& clientStreaming = node < NODE_COUNT ? m_clientBlock[node] : m_spare;
    if (logBlockOutput(msg, *out, clientStreaming, "client")) {
        return;
    }
    switch (SdoFrame::specifier(msg)) {
    case 0:
        log_download_seg(msg, *out);
        break;
    case 1:
        log_init_download(msg, *out);
        break;
    case 2:
        log_init_upload(msg, *out);
        break;
    case 3:
        log_upload_seg_request(msg, *out);
        break;
    case 4:
        log_abort(msg, *out);
        break;
    case 5:
        switch (msg.byte(0) & 3u) {
        case 0:
            log_block_upload_init(msg, *out);
            break;
        case 1:
            log_block_upload_end_response(msg, *out);
            break;
        case 2:
            log_block_upload_confirm(msg, *out);
            break;
        default:
            // Low bits 3 mark the server side of this node as streaming, so its next frames are
            // read as block output.
            log_block_upload_start(msg, *out);
            if (node < NODE_COUNT) {
                m_serverBlock[node] = true;
            }
            break;
        }
        break;
    case 6:
        // Bit 0 clear is the block download init, set its end.
        if ((msg.byte(0) & 1u) == 0) {
            log_block_download_init(msg, *out);
        } else {
            log_block_download_end(msg, *out);
        }
        break;
    // Specifier 7 prints nothing.
    default:
        break;
    }
}

void SdoLogger::log_server_msg(can_msg& msg, std::ostream* out)
{
    if (out == nullptr) {
        return;
    }
    DecimalScope decimal(*out);
    unsigned int node = msg.msg_id & 0x3F;
    // Same per-node rule as for client frames, with the server's flags.
    bool& serverStreaming = node < NODE_COUNT ? m_serverBlock[node] : m_spare;
    if (logBlockOutput(msg, *out, serverStreaming, "server")) {
        return;
    }
    switch (SdoFrame::specifier(msg)) {
    case 0:
        log_upload_seg_response(msg, *out);
        break;
    case 1:
        log_download_seg_response(msg, *out);
        break;
    case 2:
        log_init_upload_response(msg, *out);
        break;
    case 3:
        log_init_download_response(msg, *out);
        break;
    case 4:
        log_abort(msg, *out);
        break;
    case 5:
        switch (msg.byte(0) & 3u) {
        case 0:
            log_block_download_init_response(msg, *out);
            // Marks the client side of this node as streaming, so the client's next frames are
            // read as block output.
            if (node < NODE_COUNT) {
                m_clientBlock[node] = true;
            }
            break;
        case 1:
            log_block_download_end_response(msg, *out);
            break;
        // Low bits 2 and 3 are both printed as a confirm.
        default:
            log_block_download_confirm(msg, *out);
            break;
        }
        break;
    case 6:
        // Bit 0 tells the init response (clear) from the end (set).
        if ((msg.byte(0) & 1u) == 0) {
            log_block_upload_init_response(msg, *out);
        } else {
            log_block_upload_end(msg, *out);
        }
        break;
    default:
        break;
    }
}
