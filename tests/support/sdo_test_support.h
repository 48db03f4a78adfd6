#pragma once

// Helpers for tests of SDO transfers and channels: frames written as text ("645: 21 E2 23
// 01 07 00 00 00"), a channel stand-in that records what a transfer sends, and a pump that
// carries the frames of a client transfer and a server transfer to each other.

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_object_dictionary.h"
#include "liboxcan/stack/i_service_access.h"
#include "liboxcan/stack/sdo_callback.h"
#include "liboxcan/stack/sdo_client.h"
#include "liboxcan/stack/sdo_server.h"
#include "liboxio/runtime/semaphore_fd.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace oxtest {

// "ID: B0 B1 B2 B3 B4 B5 B6 B7" with the identifier in 3 hex digits.
inline std::string frameText(const can_msg& msg)
{
    char text[40];
    std::snprintf(text, sizeof text, "%03X: %02X %02X %02X %02X %02X %02X %02X %02X", msg.msg_id, msg.byte(0),
        msg.byte(1), msg.byte(2), msg.byte(3), msg.byte(4), msg.byte(5), msg.byte(6), msg.byte(7));
    return text;
}

inline std::vector<std::string> frameTexts(const std::vector<can_msg>& frames)
{
    std::vector<std::string> texts;
    for (const can_msg& msg : frames) {
        texts.push_back(frameText(msg));
    }
    return texts;
}

// A length-8 frame from its bytes (missing bytes are 0).
inline can_msg frame(uint32_t id, std::initializer_list<uint8_t> bytes)
{
    can_msg msg(8, id, 0, 0);
    unsigned int index = 0;
    for (uint8_t value : bytes) {
        msg.setByte(index++, value);
    }
    return msg;
}

// Stands in for a channel: records sent frames and serves its own dictionary.
class RecordingAccess : public IServiceAccess {
public:
    std::vector<can_msg> sent;
    CanObjectDictionary dictionary;
    CanSettings settings;

    int handleSendMsg(can_msg* msg) override
    {
        sent.push_back(*msg);
        return 16;
    }
    CanSettings getCanSettings() override { return settings; }
    ICanObject* getCanObject(unsigned long address) override
    {
        return dictionary.getObject(static_cast<unsigned int>(address));
    }
    std::vector<std::string> takeTexts()
    {
        std::vector<std::string> texts = frameTexts(sent);
        sent.clear();
        return texts;
    }
};

// Runs a client transfer against a server transfer, frame by frame, until one of them ends
// (the other may have a last frame to take). Returns the client's final state.
struct TransferPump {
    RecordingAccess clientSide;
    RecordingAccess serverSide;
    SdoTransferState serverState = SDO_IN_PROGRESS;
    unsigned long frames = 0;

    SdoTransferState run(SdoClient& client, SdoServer& server)
    {
        SdoTransferState clientState = client.sendInitialMessage();
        while (clientState == SDO_IN_PROGRESS) {
            if (clientSide.sent.empty()) {
                return clientState; // the client waits for nothing: stuck
            }
            std::vector<can_msg> requests;
            requests.swap(clientSide.sent);
            for (can_msg& request : requests) {
                ++frames;
                if (serverState == SDO_IN_PROGRESS) {
                    serverState = server.recvMessage(&request);
                }
            }
            std::vector<can_msg> responses;
            responses.swap(serverSide.sent);
            for (can_msg& response : responses) {
                ++frames;
                if (clientState == SDO_IN_PROGRESS) {
                    clientState = client.recvMessage(&response);
                }
            }
        }
        return clientState;
    }
};

// Keeps every finish call of the client channel; the data it receives is copied and freed.
class RecordingSdoCallback : public ISdoCallback {
public:
    struct Finish {
        SdoTransferState state;
        unsigned int count;
        bool hadData;
        std::vector<unsigned char> data;
    };
    std::vector<Finish> finishes;

    void finish(SdoTransferState state, unsigned int count, void* data) override
    {
        Finish entry{state, count, data != nullptr, {}};
        if (data != nullptr) {
            auto* bytes = static_cast<unsigned char*>(data);
            entry.data.assign(bytes, bytes + count);
            std::free(data);
        }
        finishes.push_back(std::move(entry));
    }
};

// How often a lock of the client channel has been released since it was last taken: reads
// (and so takes) the whole eventfd counter. 0 when it is held.
inline uint64_t takeLockReleases(oxio::SemaphoreFd& lock)
{
    uint64_t count = 0;
    if (::read(lock.fd(), &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        return 0;
    }
    return count;
}

} // namespace oxtest
