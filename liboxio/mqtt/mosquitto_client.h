#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

// One libmosquitto client instance (version 5 capable) with its callbacks routed to
// virtual members. Every operation is a thin forward to the C library and returns its
// result code; MOSQ_ERR_NOMEM when the instance could not be created.
class MosquittoClient {
public:
    // A null id lets the library choose a random one (only with clean session).
    MosquittoClient(const char* id, bool cleanSession);
    virtual ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    int reinitialise(const char* id, bool cleanSession);
    int int_option(mosq_opt_t option, int value);
    int username_pw_set(const char* username, const char* password);
    // Takes ownership of `properties` on success only.
    int will_set_v5(const char* topic, int payloadLength, const void* payload, int qos, bool retain,
        mosquitto_property* properties);
    int will_clear();
    // Blocking TCP connect; CONNECT is queued and acknowledged through on_connect_v5.
    // The properties are copied and reused by reconnect().
    int connect_bind_v5(const char* host, int port, int keepalive, const char* bindAddress,
        const mosquitto_property* properties);
    int reconnect();
    int disconnect();
    // Does not take ownership of `properties`.
    int publish_v5(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain,
        const mosquitto_property* properties);
    // Virtual so that a test can hold up the calling thread right after the library took
    // the SUBSCRIBE, as a loaded machine does now and then.
    virtual int subscribe_v5(int* mid, const char* sub, int qos, int options, const mosquitto_property* properties);
    int unsubscribe(int* mid, const char* sub);

    int socket();
    bool want_write();
    int loop_read(int maxPackets);
    int loop_write(int maxPackets);
    int loop_misc();
    int loop_start();
    int loop_stop(bool force);

    bool valid() const { return m_mosq != nullptr; }

protected:
    virtual void on_connect_v5(int rc, int flags, const mqtt5__property* properties);
    virtual void on_disconnect_v5(int rc, const mqtt5__property* properties);
    virtual void on_publish(int mid);
    virtual void on_message_v5(const mosquitto_message* message, const mqtt5__property* properties);
    virtual void on_subscribe(int mid, int qosCount, const int* grantedQos);
    virtual void on_unsubscribe(int mid);

private:
    friend struct MosquittoClientCallbacks;

    void installCallbacks();

    mosquitto* m_mosq = nullptr;
};
