#pragma once

#include "liboxio/mqtt/mqtt.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace oxio {

// The retained documents one component keeps at the broker: the last payload published on
// each topic. A broker that restarts has lost them (or restored an older copy from its
// store), so the whole set goes out again whenever the client connects anew, and also on
// the next connection after a publish that did not reach the client's queue. An empty
// payload is a removed document; it is kept as such, so that an older copy the broker may
// bring back is removed again.
//
// Publishing may happen on any thread; the set's own state is locked, the client's thread
// rules are the client's. The client must outlive every call, not the set: destroying the
// set leaves the client alone.
class RetainedDocuments {
public:
    // What close() does with a document: Clear removes it from the broker (it describes the
    // running component, like a channel's settings), Keep leaves it there (it describes
    // something that stays true without the component, like a name or an update's outcome).
    enum class OnClose { Keep, Clear };

    // `resendNotice` is logged (notice) before a re-send that has something to send.
    RetainedDocuments(Mqtt& client, std::string resendNotice);
    ~RetainedDocuments();
    RetainedDocuments(const RetainedDocuments&) = delete;
    RetainedDocuments& operator=(const RetainedDocuments&) = delete;

    // Publishes `payload` retained (QoS 0) on `topic` and keeps it; the client's result code.
    int publish(const std::string& topic, const std::string& payload, OnClose onClose = OnClose::Keep);
    // Removes the document at the broker (empty retained message) and keeps the removal.
    int clear(const std::string& topic, OnClose onClose = OnClose::Keep);
    // No longer re-sends `topic`; the broker's copy stays as it is.
    void forget(const std::string& topic);

    // Sends every document again, in topic order.
    void republish();
    // Removes the documents marked Clear from the broker and forgets all of them; what the
    // client still holds goes out when the client closes (Mqtt::close, or its destruction).
    void close();

    // The payload kept for `topic`: none when the set holds no document there.
    std::optional<std::string> payload(const std::string& topic) const;
    size_t size() const;

private:
    struct Document {
        std::string payload;
        OnClose onClose;
    };

    void onConnection(bool connected);
    int send(const std::string& topic, const std::string& payload);

    Mqtt& m_client;
    std::string m_resendNotice;
    std::shared_ptr<Mqtt::ConnectionCb> m_connectionCb;
    mutable std::mutex m_mutex;
    std::map<std::string, Document> m_documents;
    // A publish that the client refused since the last connection.
    bool m_resendPending = false;
    std::optional<bool> m_lastConnected;
};

} // namespace oxio
