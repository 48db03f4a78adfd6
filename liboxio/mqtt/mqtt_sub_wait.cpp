/*
 * Passes messages from the client's delivery thread to a waiting thread through one slot, m_last,
 * guarded by m_mutex and signalled by m_cond. onMessage and setData overwrite the slot, so an
 * unconsumed message is replaced by a newer one. The wait functions block until the slot holds a
 * payload or the time runs out, then empty it.
 */
#include "liboxio/mqtt/mqtt_sub_wait.h"

#include "liboxio/mqtt/mqtt.h"

#include <chrono>

MqttSubWait::~MqttSubWait()
{
    // Detached before taking the own mutex: a threaded client delivers with its client
    // mutex held and then takes this one, so holding this one while asking the client
    // to remove the subscription could deadlock. Once removed, no delivery can start.
    cancle();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees the held payload and properties under the lock.
    m_last = MqttDatav5();
}

std::unique_ptr<MqttSubWait> MqttSubWait::createSubscription(Mqtt& client, const std::string& topic, int qos)
{
    auto subscription = std::make_unique<MqttSubWait>();
    client.subscribe(topic, *subscription, static_cast<unsigned int>(qos));
    return subscription;
}

void MqttSubWait::onMessage(const mosquitto_message* message, const mqtt5__property* properties)
{
    // A null payload is taken with length 0, so an empty message still counts as present:
    // hasPayload is true for an empty string.
    auto payload = std::make_unique<std::string>(static_cast<const char*>(message->payload),
        message->payload != nullptr ? static_cast<size_t>(message->payloadlen) : 0u);
    mqtt5__property* copy = nullptr;
    if (properties != nullptr) {
        // The properties belong to the client's callback, so a copy is kept.
        mosquitto_property_copy_all(&copy, properties);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = MqttDatav5(std::move(payload), copy);
    }
    // Notified after unlocking, so the woken waiter does not block at once on the mutex.
    m_cond.notify_one();
}

void MqttSubWait::waitLocked(std::unique_lock<std::mutex>& lock, unsigned int timeoutMs)
{
    auto present = [this]() { return m_last.hasPayload(); };
    if (present()) {
        return;
    }
    if (timeoutMs == WAIT_FOREVER) {
        m_cond.wait(lock, present);
    } else {
        // Returns at the limit even without a message. Example: timeoutMs 500 and no message makes
        // waitPtr return a null pointer.
        m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), present);
    }
}

std::string MqttSubWait::wait(unsigned int timeoutMs)
{
    std::unique_ptr<std::string> payload = waitPtr(timeoutMs);
    return payload ? std::move(*payload) : std::string();
}

std::unique_ptr<std::string> MqttSubWait::waitPtr(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitLocked(lock, timeoutMs);
    std::unique_ptr<std::string> payload = std::move(m_last.payload());
    // Resetting the slot also frees the properties that came with the payload.
    m_last = MqttDatav5();
    return payload;
}

MqttDatav5 MqttSubWait::waitv5(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitLocked(lock, timeoutMs);
    MqttDatav5 result = std::move(m_last);
    m_last = MqttDatav5();
    return result;
}

void MqttSubWait::setData(std::string&& payload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = MqttDatav5(std::make_unique<std::string>(std::move(payload)), nullptr);
    }
    m_cond.notify_one();
}
