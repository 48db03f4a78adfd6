#pragma once

#include "liboxcan/stack/sdo_callback.h"
#include "liboxcan/stack/sdo_transfer_state.h"

#include <functional>
#include <memory>

// One client request.
struct SdoTransferSettings {
    // The data to download, or the buffer of an upload; null for an upload into memory
    // that the client allocates.
    unsigned char* data = nullptr;
    unsigned int len = 0;
    unsigned int address = 0; // object address: index + subindex × 65536
    unsigned char node = 0;   // the server node
    SdoProtocol protocol = SDO_PROTOCOL_UPLOAD;
    std::shared_ptr<ISdoCallback> callback;
    std::function<void(unsigned int done, unsigned int total)> progress;

    SdoTransferSettings() = default;
    SdoTransferSettings(unsigned int objectAddress, unsigned char serverNode, SdoProtocol transferProtocol,
        std::shared_ptr<ISdoCallback> resultCallback, unsigned char* buffer, unsigned int length,
        std::function<void(unsigned int, unsigned int)> progressFunction)
        : data(buffer), len(length), address(objectAddress), node(serverNode), protocol(transferProtocol),
          callback(std::move(resultCallback)), progress(std::move(progressFunction))
    {
    }
};
