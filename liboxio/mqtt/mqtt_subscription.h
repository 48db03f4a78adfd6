#pragma once

#include <functional>
#include <memory>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <string>

class Epoll;
class Mqtt;
class TimeoutCb;

// Base of everything that receives messages from an Mqtt client. The client keeps only a
// pointer; the object detaches itself when destroyed.
class IMqttSubscription {
public:
    IMqttSubscription() = default;
    virtual ~IMqttSubscription();
    IMqttSubscription(const IMqttSubscription&) = delete;
    IMqttSubscription& operator=(const IMqttSubscription&) = delete;

    // `properties` may be null.
    virtual void onMessage(const mosquitto_message* message, const mqtt5__property* properties);
    virtual void onCancle();

    // (sic) Detaches from the owning client, then calls onCancle().
    void cancle();

    Mqtt* client() const { return m_client; }
    int qos() const { return m_qos; }

private:
    friend class Mqtt;

    Mqtt* m_client = nullptr;
    int m_qos = 0;
};

// A subscription that remembers the topic it was created for.
class IMqttSubCb : public IMqttSubscription {
public:
    explicit IMqttSubCb(const std::string& topic) : m_topic(topic) {}
    void onCancle() override;
    const std::string& topic() const { return m_topic; }

private:
    std::string m_topic;
};

// Delivers each message to a function.
class MqttSubCb : public IMqttSubCb {
public:
    using CbFunc_t = std::function<void(const char* topic, const char* payload, unsigned int length)>;

    MqttSubCb(CbFunc_t callback, const std::string& topic);
    void onMessage(const mosquitto_message* message, const mqtt5__property* properties) override;

private:
    std::shared_ptr<CbFunc_t> m_callback;
};

// Delivers each message with its version 5 Response Topic (null when it carries none):
// the responder side of a request.
class MqttSubRespCb : public IMqttSubCb {
public:
    using CbFunc_t =
        std::function<void(const char* topic, const char* payload, unsigned int length, const char* responseTopic)>;

    MqttSubRespCb(CbFunc_t callback, const std::string& topic);
    void onMessage(const mosquitto_message* message, const mqtt5__property* properties) override;

private:
    std::shared_ptr<CbFunc_t> m_callback;
};

// The requester side of a request: the answer arrives with timedOut = false; when the
// armed time-out expires the callback is called with timedOut = true, null topic and
// payload and length 0. The owner may destroy the object from inside the callback.
class MqttReqRespCb : public IMqttSubCb {
public:
    using CbFunc_t = std::function<void(bool timedOut, const char* topic, const char* payload, unsigned int length)>;

    MqttReqRespCb(CbFunc_t callback, const std::string& topic);
    ~MqttReqRespCb() override;

    void onMessage(const mosquitto_message* message, const mqtt5__property* properties) override;
    // 0 arms nothing: the request then waits without limit.
    void armTimeout(unsigned int seconds, Epoll& loop);
    bool timeoutArmed() const { return static_cast<bool>(m_timeout); }

private:
    std::unique_ptr<TimeoutCb> m_timeout;
    std::shared_ptr<CbFunc_t> m_callback;
};
