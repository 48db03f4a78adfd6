#pragma once

#include <cstdint>

// The result of every step of an SDO transfer and of a whole client request. 1 means the
// transfer goes on; every other value ends it.
enum SdoTransferState : uint32_t {
    SDO_SWITCH_TO_UPLOAD_SEGMENT = 0,
    SDO_IN_PROGRESS = 1,
    SDO_FINISHED = 2,
    SDO_ABORTED_BY_PEER = 3,
    SDO_TIMEOUT = 4,
    SDO_CONNECTION_FAILED = 5,     // the channel handshake did not succeed
    SDO_WRONG_MESSAGE = 6,         // unexpected command received
    SDO_BUFFER_TOO_SMALL = 7,      // buffer or object too small, or write incomplete
    SDO_NO_MEMORY = 8,             // dynamic client memory could not be obtained
    SDO_SEQUENCE_ERROR = 9,        // block transfers: sequence number above the block size
    SDO_MULTIPLEXER_MISMATCH = 10, // block transfers: response for another object
    SDO_OBJECT_NOT_FOUND = 11,
    SDO_TOGGLE_ERROR = 12,
    SDO_CRC_ERROR = 13,
    SDO_NODE_RESET = 14,           // the peer node was reset or lost
    SDO_REQUEST_INVALID = 15,
    SDO_NOT_STARTED = 16,          // handler could not be created or work not queued
    SDO_CLIENT_BUSY = 17,          // a transfer is already active on the client
};

// Which transfer a client runs.
enum SdoProtocol : uint32_t {
    SDO_PROTOCOL_UPLOAD = 1,
    SDO_PROTOCOL_DOWNLOAD = 2,
    SDO_PROTOCOL_BLOCK_DOWNLOAD = 3,
    SDO_PROTOCOL_BLOCK_UPLOAD = 4,
};

// Abort codes carried in bytes 4 to 7 of an abort frame.
enum SdoAbortCode : uint32_t {
    SDO_ABORT_TOGGLE = 0x05030000,
    SDO_ABORT_TIMEOUT = 0x05040000,
    SDO_ABORT_NO_HANDLER = 0x05040001,
    SDO_ABORT_BLOCK_SEQUENCE = 0x05040003,
    SDO_ABORT_BLOCK_CRC = 0x05040004,
    SDO_ABORT_OUT_OF_MEMORY = 0x05040005,
    SDO_ABORT_NO_OBJECT = 0x06020000,
    SDO_ABORT_GENERAL = 0x08000000,
};

// The text a state is logged with; "undefined" for values without their own text.
const char* sdoTransferStateToString(SdoTransferState state);
