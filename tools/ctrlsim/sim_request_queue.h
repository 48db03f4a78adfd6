#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"
#include "tools/ctrlsim/sim_sdo_client.h"

#include <cstdint>
#include <deque>
#include <vector>

// A service tool on the bus: runs SDO requests of its own client one after the other,
// such as writing a function-data file into the gateway (0x4FF5/1), the trigger word
// (0x4FF5/8) and reading the install status (0x4FF5/4), or a firmware image (0x4FF5/6)
// and its trigger (0x4FF5/7). Each request's outcome is kept in order.
class SimRequestQueue : public SimBusParticipant {
public:
    struct Request {
        enum class Kind { Upload, Download, BlockUpload, BlockDownload } kind = Kind::Upload;
        uint8_t server = 0;
        uint16_t index = 0;
        uint8_t subindex = 0;
        std::vector<uint8_t> data;
    };

    explicit SimRequestQueue(uint8_t node) : m_client(node) {}

    static Request upload(uint8_t server, uint16_t index, uint8_t subindex)
    {
        return Request{Request::Kind::Upload, server, index, subindex, {}};
    }
    static Request download(uint8_t server, uint16_t index, uint8_t subindex, std::vector<uint8_t> data)
    {
        return Request{Request::Kind::Download, server, index, subindex, std::move(data)};
    }
    static Request blockUpload(uint8_t server, uint16_t index, uint8_t subindex)
    {
        return Request{Request::Kind::BlockUpload, server, index, subindex, {}};
    }
    static Request blockDownload(uint8_t server, uint16_t index, uint8_t subindex, std::vector<uint8_t> data)
    {
        return Request{Request::Kind::BlockDownload, server, index, subindex, std::move(data)};
    }

    // Queues a request; returns the frames to send now when it starts at once.
    std::vector<can_msg> add(Request request);
    bool idle() const { return m_queue.empty() && !m_client.busy(); }
    const std::vector<SimSdoResult>& results() const { return m_results; }
    SimSdoClient& client() { return m_client; }

    std::vector<can_msg> handleFrame(const can_msg& frame) override;
    std::vector<can_msg> tick(unsigned int elapsedMs) override;

private:
    // Records the outcome of an ended request and starts the next.
    std::vector<can_msg> advance(std::vector<can_msg> out);
    std::vector<can_msg> startNext();

    SimSdoClient m_client;
    std::deque<Request> m_queue;
    std::vector<SimSdoResult> m_results;
    bool m_running = false;
};
