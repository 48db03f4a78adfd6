#pragma once

#include "liboxcan/stack/sdo_callback.h"

#include <vector>

// The result callback of a transfer started by a coroutine of the CAN service, together
// with the transfer's buffer. The client keeps the callback until the transfer ends, so
// the buffer outlives the coroutine even when that is destroyed while it waits.
class SdoBufferCallback : public SdoCallbackFd {
public:
    explicit SdoBufferCallback(size_t size) : buffer(size, 0) {}
    std::vector<unsigned char> buffer;
};
