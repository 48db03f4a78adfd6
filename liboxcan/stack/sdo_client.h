#pragma once

#include "liboxcan/stack/sdo_transfer.h"

#include <functional>

// The client side of a transfer. Its buffer is either the caller's (fixed) or, when the
// caller gave none, memory the client allocates and grows (dynamic), which is handed over
// with getAndResetDynMemPointer or freed with the client.
class SdoClient : public SdoTransfer {
public:
    using ProgressFunction = std::function<void(unsigned int done, unsigned int total)>;

    // Response time-out after the client's own frames, in milliseconds.
    static constexpr unsigned int RESPONSE_TIMEOUT = 1000;
    // Dynamic buffers grow no further than this.
    static constexpr unsigned int MAX_DYNAMIC_SIZE = 0x1500000;
    // Size of a dynamic buffer whose size is not yet known.
    static constexpr unsigned int DEFAULT_DYNAMIC_SIZE = 20482;

    SdoClient(IServiceAccess& access, unsigned char* buffer, unsigned long size, unsigned long canId,
        unsigned int multiplexer, bool reconnectOnTimeout);
    ~SdoClient() override;

    // Sends the first frame of the transfer (also when the channel restarts it).
    virtual SdoTransferState sendInitialMessage() = 0;
    // Counts the response time-out down; when it has run out, aborts with 0x05040000.
    SdoTransferState timeTick() override;

    // Grows a dynamic buffer to `n` bytes (0: the default size). False for a fixed buffer,
    // a size at or above the limit, or when the memory cannot be had (the old buffer is
    // then freed).
    bool allocateMemory(unsigned int n);
    // Hands the dynamic buffer to the caller (null for a fixed buffer or none).
    unsigned char* getAndResetDynMemPointer();
    unsigned int getByteCount() const { return m_byteCount; }
    bool getReconnectOnTimeout() const { return m_reconnectOnTimeout; }
    void setReconnectOnTimeout(bool reconnect) { m_reconnectOnTimeout = reconnect; }
    void setUserCallbackInfo(ProgressFunction progress) { m_progress = std::move(progress); }
    bool isDynamic() const { return m_dynamic; }

protected:
    void reportProgress(unsigned int done, unsigned int total) const
    {
        if (m_progress) {
            m_progress(done, total);
        }
    }

    bool m_reconnectOnTimeout;
    bool m_dynamic;
    unsigned int m_byteCount = 0;
    ProgressFunction m_progress;
};
