#pragma once

#include "liboxcan/stack/sdo_transfer_state.h"

#include <cstdlib>
#include <memory>

// The result of a client request as the requester receives it. Move-only; moving out
// leaves the source in its default (running, no data, zero counts).
struct SdoCallbackInfo {
    struct FreeDeleter {
        void operator()(unsigned char* buffer) const { std::free(buffer); }
    };

    SdoTransferState state = SDO_IN_PROGRESS;
    // Memory the client allocated for an upload into no buffer of the caller's (else null).
    std::unique_ptr<unsigned char, FreeDeleter> data;
    // The byte count at the end, or the progress while running.
    unsigned int done = 0;
    unsigned int total = 0;

    SdoCallbackInfo() = default;
    SdoCallbackInfo(const SdoCallbackInfo&) = delete;
    SdoCallbackInfo& operator=(const SdoCallbackInfo&) = delete;
    SdoCallbackInfo(SdoCallbackInfo&& other) noexcept { *this = std::move(other); }
    SdoCallbackInfo& operator=(SdoCallbackInfo&& other) noexcept
    {
        if (this != &other) {
            state = other.state;
            data = std::move(other.data);
            done = other.done;
            total = other.total;
            other.state = SDO_IN_PROGRESS;
            other.done = 0;
            other.total = 0;
        }
        return *this;
    }
};
