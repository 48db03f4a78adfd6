/*
 * Keeps what all client transfers share: a dynamic buffer grown with realloc, handed over or freed
 * with the client, and the response time-out that timeTick counts down from whatever a subclass
 * loads into m_timeout.
 */
#include "liboxcan/stack/sdo_client.h"

#include "liboxio/runtime/log.h"

#include <cstdlib>

using oxio::Log;

SdoClient::SdoClient(IServiceAccess& access, unsigned char* buffer, unsigned long size, unsigned long canId,
    unsigned int multiplexer, bool reconnectOnTimeout)
    : SdoTransfer(access, buffer, buffer == nullptr ? 0u : static_cast<unsigned int>(size), canId, multiplexer),
      m_reconnectOnTimeout(reconnectOnTimeout), m_dynamic(buffer == nullptr)
{
}

SdoClient::~SdoClient()
{
    if (m_dynamic) {
        // A fixed buffer stays the caller's; after a hand-over m_buffer is null and free does
        // nothing.
        std::free(m_buffer);
    }
}

SdoTransferState SdoClient::timeTick()
{
    // With m_timeout at RESPONSE_TIMEOUT (1000), calls 1 to 1000 count down and call 1001 aborts.
    if (m_timeout != 0) {
        --m_timeout;
        return SDO_IN_PROGRESS;
    }
    sendAbortTransfer(SDO_ABORT_TIMEOUT, m_multiplexer);
    return SDO_TIMEOUT;
}

bool SdoClient::allocateMemory(unsigned int n)
{
    if (!m_dynamic || n >= MAX_DYNAMIC_SIZE) {
        Log::printOxSystemLog(3, "sdo_client: failed to alloc mem with %u\n", n);
        return false;
    }
    if (n == 0) {
        n = DEFAULT_DYNAMIC_SIZE;
    }
    // With m_buffer still null, realloc allocates afresh; otherwise the old contents are kept up
    // to n bytes.
    void* grown = std::realloc(m_buffer, n);
    if (grown == nullptr) {
        Log::printOxSystemLog(3, "sdo_client: failed to re-alloc mem on %p with %u\n", static_cast<void*>(m_buffer), n);
        std::free(m_buffer);
        m_buffer = nullptr;
        m_size = 0;
        return false;
    }
    m_buffer = static_cast<unsigned char*>(grown);
    m_size = n;
    return true;
}

unsigned char* SdoClient::getAndResetDynMemPointer()
{
    if (!m_dynamic) {
        return nullptr;
    }
    unsigned char* buffer = m_buffer;
    m_buffer = nullptr;
    m_size = 0;
    return buffer;
}
