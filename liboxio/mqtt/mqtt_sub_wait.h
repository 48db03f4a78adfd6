#pragma once

#include "liboxio/mqtt/mqtt_datav5.h"
#include "liboxio/mqtt/mqtt_subscription.h"

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

// Hands the messages of a subscription to a thread that waits for them. Never wait on
// it from the thread that dispatches the client: the message could not arrive.
class MqttSubWait : public IMqttSubscription {
public:
    static constexpr unsigned int WAIT_FOREVER = UINT_MAX;

    MqttSubWait() = default;
    ~MqttSubWait() override;

    static std::unique_ptr<MqttSubWait> createSubscription(Mqtt& client, const std::string& topic, int qos);

    void onMessage(const mosquitto_message* message, const mqtt5__property* properties) override;

    // Each waits for a message unless one is present (WAIT_FOREVER: without limit) and
    // consumes it. wait gives "" when none arrived; waitPtr and waitv5 tell that apart.
    std::string wait(unsigned int timeoutMs);
    std::unique_ptr<std::string> waitPtr(unsigned int timeoutMs);
    MqttDatav5 waitv5(unsigned int timeoutMs);

    void setData(std::string&& payload);

private:
    // Returns with the lock held and a message present, unless the time ran out.
    void waitLocked(std::unique_lock<std::mutex>& lock, unsigned int timeoutMs);

    MqttDatav5 m_last;
    std::condition_variable m_cond;
    std::mutex m_mutex;
};
