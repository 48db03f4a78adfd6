#pragma once

#include "liboxcan/stack/sdo_transfer.h"

// The server side of a transfer; its buffer is the server channel's.
class SdoServer : public SdoTransfer {
public:
    using SdoTransfer::SdoTransfer;
};
