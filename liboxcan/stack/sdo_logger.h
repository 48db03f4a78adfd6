#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/sdo_transfer_state.h"

#include <ostream>

// Decodes SDO frames into the text appended to their log line. Shared by the client and
// server channels (all on the CAN thread); it follows block data streams per node so that
// their data frames are not mistaken for commands.
class SdoLogger {
public:
    static constexpr unsigned int NODE_COUNT = 63;

    // A frame sent by a client (0x640 + c).
    void log_client_msg(can_msg& msg, std::ostream* out);
    // A frame sent by a server (0x5C0 + c or 0x580 + c).
    void log_server_msg(can_msg& msg, std::ostream* out);
    static const char* sdoTransferStateToString(SdoTransferState state) { return ::sdoTransferStateToString(state); }

    // One text per frame kind.
    static void log_download_seg(const can_msg& msg, std::ostream& out);
    static void log_init_download(const can_msg& msg, std::ostream& out);
    static void log_init_upload(const can_msg& msg, std::ostream& out);
    static void log_upload_seg_request(const can_msg& msg, std::ostream& out);
    static void log_abort(const can_msg& msg, std::ostream& out);
    static void log_block_upload_init(const can_msg& msg, std::ostream& out);
    static void log_block_upload_end_response(const can_msg& msg, std::ostream& out);
    static void log_block_upload_confirm(const can_msg& msg, std::ostream& out);
    static void log_block_upload_start(const can_msg& msg, std::ostream& out);
    static void log_block_download_init(const can_msg& msg, std::ostream& out);
    static void log_block_download_end(const can_msg& msg, std::ostream& out);
    static void log_upload_seg_response(const can_msg& msg, std::ostream& out);
    static void log_download_seg_response(const can_msg& msg, std::ostream& out);
    static void log_init_upload_response(const can_msg& msg, std::ostream& out);
    static void log_init_download_response(const can_msg& msg, std::ostream& out);
    static void log_block_download_init_response(const can_msg& msg, std::ostream& out);
    static void log_block_download_confirm(const can_msg& msg, std::ostream& out);
    static void log_block_download_end_response(const can_msg& msg, std::ostream& out);
    static void log_block_upload_init_response(const can_msg& msg, std::ostream& out);
    static void log_block_upload_end(const can_msg& msg, std::ostream& out);

    bool clientSendsBlock(unsigned int node) const { return node < NODE_COUNT && m_clientBlock[node]; }
    bool serverSendsBlock(unsigned int node) const { return node < NODE_COUNT && m_serverBlock[node]; }

private:
    // A frame of a running block data stream: written as block output; true when it was one.
    static bool logBlockOutput(const can_msg& msg, std::ostream& out, bool& streaming, const char* who);

    bool m_clientBlock[NODE_COUNT] = {};
    bool m_serverBlock[NODE_COUNT] = {};
    bool m_spare = false; // node part 63 has no table entry
};
