/*
 * Keeps the last payload per topic in a map under m_mutex and publishes each retained at QoS 0
 * through the client. A connection callback registered in the constructor calls onConnection,
 * which re-sends the whole map after a reconnect or after an earlier refused publish. The lock is
 * released before every client call, so the client is never called with m_mutex held.
 */
#include "liboxio/mqtt/retained_documents.h"

#include "liboxio/runtime/log.h"

#include <utility>
#include <vector>

namespace oxio {

RetainedDocuments::RetainedDocuments(Mqtt& client, std::string resendNotice)
    : m_client(client), m_resendNotice(std::move(resendNotice))
{
    // The callback captures this; its registration is held in m_connectionCb for the set's
    // lifetime.
    m_connectionCb = m_client.addMqttConnectionCb([this](bool connected) { onConnection(connected); });
}

RetainedDocuments::~RetainedDocuments() = default;

int RetainedDocuments::send(const std::string& topic, const std::string& payload)
{
    // An empty payload goes out as a null pointer with length 0; in MQTT a zero-length retained
    // message removes the retained one.
    const int rc = m_client.publish(nullptr, topic.c_str(), static_cast<int>(payload.size()),
        payload.empty() ? nullptr : payload.data(), 0, true);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Any nonzero result, e.g. while disconnected, sets the flag so the next connection
        // re-sends everything.
        m_resendPending = true;
    }
    return rc;
}

int RetainedDocuments::publish(const std::string& topic, const std::string& payload, OnClose onClose)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before sending, so a refused publish is still kept and goes out with the next
        // re-send.
        m_documents[topic] = Document{payload, onClose};
    }
    return send(topic, payload);
}

int RetainedDocuments::clear(const std::string& topic, OnClose onClose)
{
    return publish(topic, std::string(), onClose);
}

void RetainedDocuments::forget(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents.erase(topic);
}

void RetainedDocuments::republish()
{
    std::vector<std::pair<std::string, std::string>> documents;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before sending; a refusal during the loop sets it again in send.
        m_resendPending = false;
        documents.reserve(m_documents.size());
        for (const auto& [topic, document] : m_documents) {
            documents.emplace_back(topic, document.payload);
        }
    }
    if (documents.empty()) {
        return;
    }
    if (!m_resendNotice.empty()) {
        Log::printOxSystemLog(5, "%s", m_resendNotice.c_str());
    }
    for (const auto& [topic, payload] : documents) {
        send(topic, payload);
    }
}

void RetainedDocuments::close()
{
    std::vector<std::string> cleared;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [topic, document] : m_documents) {
            if (document.onClose == OnClose::Clear) {
                cleared.push_back(topic);
            }
        }
        m_documents.clear();
        m_resendPending = false;
    }
    for (const std::string& topic : cleared) {
        // The result is ignored; these topics are no longer kept, so nothing retries them.
        m_client.publish(nullptr, topic.c_str(), 0, nullptr, 0, true);
    }
}

std::optional<std::string> RetainedDocuments::payload(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_documents.find(topic);
    if (it == m_documents.end()) {
        return std::nullopt;
    }
    return it->second.payload;
}

size_t RetainedDocuments::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_documents.size();
}

void RetainedDocuments::onConnection(bool connected)
{
    // The first report is never a reconnect, as m_lastConnected is still empty. Example: true,
    // false, true re-sends on the third call; a first true re-sends only when a publish was
    // refused.
    const bool reconnected = connected && m_lastConnected.has_value() && !*m_lastConnected;
    m_lastConnected = connected;
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read under the lock because send may set it from another thread.
        pending = m_resendPending;
    }
    if (connected && (reconnected || pending)) {
        republish();
    }
}

} // namespace oxio
