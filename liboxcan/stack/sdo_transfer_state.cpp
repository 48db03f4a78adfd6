/*
 * Maps transfer states to the texts used in logs; only some states have a text of their own.
 */
#include "liboxcan/stack/sdo_transfer_state.h"

const char* sdoTransferStateToString(SdoTransferState state)
{
    switch (state) {
    case SDO_SWITCH_TO_UPLOAD_SEGMENT:
        return "switch to Upload Segment";
    case SDO_IN_PROGRESS:
        return "transfer In Progress";
    case SDO_FINISHED:
        return "end finished successful";
    case SDO_ABORTED_BY_PEER:
        return "end aborted by peer";
    case SDO_TIMEOUT:
        return "error timeout";
    case SDO_WRONG_MESSAGE:
        return "error wrong message recv";
    case SDO_BUFFER_TOO_SMALL:
        return "error buffer to small";
    case SDO_OBJECT_NOT_FOUND:
        return "error can object not found";
    case SDO_TOGGLE_ERROR:
        return "error toggle bit not correct";
    case SDO_CRC_ERROR:
        return "error crc not correct";
    case SDO_CLIENT_BUSY:
        return "todo needs implementation";
    // States without a case, such as SDO_CONNECTION_FAILED, SDO_NO_MEMORY or SDO_NODE_RESET, land
    // here and log as "undefined".
    default:
        return "undefined";
    }
}
