/*
 * Wraps one libmosquitto instance. The library's C callbacks are routed through static trampolines
 * to protected virtual members, which do nothing by default and are meant to be overridden. The
 * instance is created with this as its user data, so each trampoline can recover the object. Every
 * operation checks for a missing instance first: most return MOSQ_ERR_NOMEM, socket() returns -1
 * and want_write() returns false.
 */
#include "liboxio/mqtt/mosquitto_client.h"

namespace {

// obj is the user data given to mosquitto_new or mosquitto_reinitialise, which is always this
// object.
MosquittoClient* clientOf(void* obj)
{
    return static_cast<MosquittoClient*>(obj);
}

} // namespace

// The trampolines reach the protected virtual members through this helper; it exists
// only so that the C callbacks do not need public access to them.
struct MosquittoClientCallbacks {
    // The trampolines run on whichever thread drives the library: the caller of the loop_*
    // functions, or the thread started by loop_start.
    static void connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* props)
    {
        clientOf(obj)->on_connect_v5(rc, flags, props);
    }
    static void disconnect(mosquitto*, void* obj, int rc, const mosquitto_property* props)
    {
        clientOf(obj)->on_disconnect_v5(rc, props);
    }
    static void publish(mosquitto*, void* obj, int mid) { clientOf(obj)->on_publish(mid); }
    static void message(mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* props)
    {
        clientOf(obj)->on_message_v5(msg, props);
    }
    static void subscribe(mosquitto*, void* obj, int mid, int count, const int* granted)
    {
        clientOf(obj)->on_subscribe(mid, count, granted);
    }
    static void unsubscribe(mosquitto*, void* obj, int mid) { clientOf(obj)->on_unsubscribe(mid); }
};

MosquittoClient::MosquittoClient(const char* id, bool cleanSession)
{
    // mosquitto_new may return null, for example when a null id is used without a clean session.
    // The object then stays usable, but every call fails as described above.
    m_mosq = mosquitto_new(id, cleanSession, this);
    installCallbacks();
}

MosquittoClient::~MosquittoClient()
{
    // Destroying the instance also releases its socket and its copy of the will.
    if (m_mosq != nullptr) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

void MosquittoClient::installCallbacks()
{
    // With no instance there is nothing to attach the callbacks to.
    if (m_mosq == nullptr) {
        return;
    }
    mosquitto_connect_v5_callback_set(m_mosq, &MosquittoClientCallbacks::connect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MosquittoClientCallbacks::disconnect);
    mosquitto_publish_callback_set(m_mosq, &MosquittoClientCallbacks::publish);
    mosquitto_message_v5_callback_set(m_mosq, &MosquittoClientCallbacks::message);
    mosquitto_subscribe_callback_set(m_mosq, &MosquittoClientCallbacks::subscribe);
    mosquitto_unsubscribe_callback_set(m_mosq, &MosquittoClientCallbacks::unsubscribe);
}

int MosquittoClient::reinitialise(const char* id, bool cleanSession)
{
    // A construction that failed earlier gets a fresh attempt here instead of a reinitialisation.
    if (m_mosq == nullptr) {
        m_mosq = mosquitto_new(id, cleanSession, this);
        installCallbacks();
        return m_mosq != nullptr ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NOMEM;
    }
    // Passing this again keeps the trampolines able to find this object.
    int rc = mosquitto_reinitialise(m_mosq, id, cleanSession, this);
    // Re-initialising clears the callbacks along with everything else.
    installCallbacks();
    return rc;
}

int MosquittoClient::int_option(mosq_opt_t option, int value)
{
    return m_mosq != nullptr ? mosquitto_int_option(m_mosq, option, value) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::username_pw_set(const char* username, const char* password)
{
    return m_mosq != nullptr ? mosquitto_username_pw_set(m_mosq, username, password) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::will_set_v5(const char* topic, int payloadLength, const void* payload, int qos, bool retain,
    mosquitto_property* properties)
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_NOMEM;
    }
    // Ownership of properties passes to the library only when the call succeeds, so on failure the
    // caller must still free them.
    return mosquitto_will_set_v5(m_mosq, topic, payloadLength, payload, qos, retain, properties);
}

int MosquittoClient::will_clear()
{
    return m_mosq != nullptr ? mosquitto_will_clear(m_mosq) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::connect_bind_v5(const char* host, int port, int keepalive, const char* bindAddress,
    const mosquitto_property* properties)
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_NOMEM;
    }
    return mosquitto_connect_bind_v5(m_mosq, host, port, keepalive, bindAddress, properties);
}

int MosquittoClient::reconnect()
{
    return m_mosq != nullptr ? mosquitto_reconnect(m_mosq) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::disconnect()
{
    return m_mosq != nullptr ? mosquitto_disconnect(m_mosq) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::publish_v5(int* mid, const char* topic, int payloadLength, const void* payload, int qos,
    bool retain, const mosquitto_property* properties)
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_NOMEM;
    }
    return mosquitto_publish_v5(m_mosq, mid, topic, payloadLength, payload, qos, retain, properties);
}

int MosquittoClient::subscribe_v5(int* mid, const char* sub, int qos, int options,
    const mosquitto_property* properties)
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_NOMEM;
    }
    return mosquitto_subscribe_v5(m_mosq, mid, sub, qos, options, properties);
}

int MosquittoClient::unsubscribe(int* mid, const char* sub)
{
    return m_mosq != nullptr ? mosquitto_unsubscribe(m_mosq, mid, sub) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::socket()
{
    // -1 means no connection, the same value the library gives for a closed socket.
    return m_mosq != nullptr ? mosquitto_socket(m_mosq) : -1;
}

bool MosquittoClient::want_write()
{
    // Without an instance there is never anything to write.
    return m_mosq != nullptr && mosquitto_want_write(m_mosq);
}

int MosquittoClient::loop_read(int maxPackets)
{
    return m_mosq != nullptr ? mosquitto_loop_read(m_mosq, maxPackets) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::loop_write(int maxPackets)
{
    return m_mosq != nullptr ? mosquitto_loop_write(m_mosq, maxPackets) : MOSQ_ERR_NOMEM;
}

int MosquittoClient::loop_misc()
{
    return m_mosq != nullptr ? mosquitto_loop_misc(m_mosq) : MOSQ_ERR_NOMEM;
}

// Starts the library's own network thread, from which the virtual callbacks are then called.
int MosquittoClient::loop_start()
{
    return m_mosq != nullptr ? mosquitto_loop_start(m_mosq) : MOSQ_ERR_NOMEM;
}

// With force false, the call waits for the thread to end by itself after a disconnection.
int MosquittoClient::loop_stop(bool force)
{
    return m_mosq != nullptr ? mosquitto_loop_stop(m_mosq, force) : MOSQ_ERR_NOMEM;
}

// These do nothing by default, so a subclass overrides only the events it needs.
void MosquittoClient::on_connect_v5(int, int, const mqtt5__property*) {}
void MosquittoClient::on_disconnect_v5(int, const mqtt5__property*) {}
void MosquittoClient::on_publish(int) {}
void MosquittoClient::on_message_v5(const mosquitto_message*, const mqtt5__property*) {}
void MosquittoClient::on_subscribe(int, int, const int*) {}
void MosquittoClient::on_unsubscribe(int) {}
