/*
 * Hands values that arrive over MQTT to the CAN side. Each value, whether it comes in a list
 * payload or on a single-value topic, first turns on the heartbeat broadcast for its CAN node and
 * is then passed to the PDO service as an output. The list subscription is opened in setup and
 * kept for the handler's life. The wildcard single-value subscription is opened at the same time
 * and dropped by a timer after the window. The PDO service and the heartbeat are looked up through
 * the binding's CAN core on each message, so a message that arrives while either is absent is
 * dropped or only partly handled.
 */
#include "liboxcan/service/coe_handler.h"

#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_coe.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <set>

using oxio::Log;

CoeHandler::~CoeHandler()
{
    // The timer goes first, so its callback, which captures this and would reset m_singleValues,
    // is released before the subscription it acts on.
    m_singleValuesEnd.reset();
    m_singleValues.reset();
}

bool CoeHandler::setup(MqttCb& binding)
{
    m_binding = &binding;
    // The callback captures this, so the subscription is held in m_subRecv and must not outlive
    // the handler.
    m_subRecv = binding.mqtt()->subscribeCb(oxio::MarshallerCoe::TOPICSTR_COE_INPUT_REV,
        [this](const char* topic, const char* payload, unsigned len) { subCoeInputsRecv(topic, payload, len); }, 2);
    // handleSubCoeAllInputs dereferences m_binding without a check, so it must run after m_binding
    // is set.
    handleSubCoeAllInputs(SINGLE_VALUE_WINDOW_S);
    return true;
}

Pdo_IO* CoeHandler::pdo() const
{
    // A missing binding or core gives nullptr, and callers treat that as "drop the values".
    CanInterface* core = m_binding != nullptr ? m_binding->canIf() : nullptr;
    // dynamic_cast yields nullptr when the registered service is not a Pdo_IO.
    return core != nullptr ? dynamic_cast<Pdo_IO*>(core->service(CanInterface::Service::PdoIo).get()) : nullptr;
}

CanHeartbeat* CoeHandler::heartbeat() const
{
    CanInterface* core = m_binding != nullptr ? m_binding->canIf() : nullptr;
    return core != nullptr ? core->heartbeat() : nullptr;
}

void CoeHandler::subCoeInputsRecv(const char*, const char* payload, unsigned int len)
{
    std::set<oxio::CoeIoValue> values;
    // The values are collected into a std::set, so entries that compare equal collapse into one
    // before sending.
    if (!oxio::MarshallerCoe::parseCoeInputRecv(payload, len, values)) {
        Log::printOxSystemLog(3, "coe: failed to parse coe input recv\n");
        return;
    }
    // The PDO service is checked before any heartbeat activation, so without it nothing happens at
    // all.
    Pdo_IO* io = pdo();
    if (io == nullptr) {
        return;
    }
    // The heartbeat is optional: without it the values are still sent.
    if (CanHeartbeat* beat = heartbeat()) {
        for (const oxio::CoeIoValue& value : values) {
            beat->activateBroadcastForCoeNode(value.canNode);
        }
    }
    io->coeSendOutputValues(values);
}

void CoeHandler::subCoeInputValue(const char* topic, const char* payload, unsigned int len)
{
    oxio::CoeIoValue value;
    nlohmann::json document = oxio::internal::parseText(payload, len);
    // The checks run in order (well-formed JSON, schema, conversion), and any failure drops the
    // value; the topic is used only in the log, because node and channel come from the payload.
    if (document.is_discarded() || !oxio::MarshallerCoe::validateCoeIoValue(document) ||
        !oxio::MarshallerCoe::parseCoeIoValue(document, value)) {
        Log::printOxSystemLog(3, "coe: failed to parse coe input value from: %s\n", topic);
        return;
    }
    if (CanHeartbeat* beat = heartbeat()) {
        beat->activateBroadcastForCoeNode(value.canNode);
    }
    if (Pdo_IO* io = pdo()) {
        io->coeSetOutputValue(value);
    }
}

void CoeHandler::handleSubCoeAllInputs(unsigned int seconds)
{
    // The base topic plus three single-level wildcards matches exactly three levels below the
    // base.
    m_singleValues = m_binding->mqtt()->subscribeCb(std::string(oxio::MarshallerCoe::TOPICSTR_COE_INPUT_BASE) + "+/+/+",
        [this](const char* topic, const char* payload, unsigned len) { subCoeInputValue(topic, payload, len); }, 0);
    // The retained values arrive right after the subscription; later single values are
    // not this handler's business.
    m_singleValuesEnd =
        Timeout::createTimeoutCb(seconds * 1000, [this] { closeSingleValues(); }, *Epoll::getDefaultHandle());
}

void CoeHandler::closeSingleValues()
{
    // This makes singleValuesOpen() false; calling it again is harmless because resetting an empty
    // shared_ptr does nothing.
    m_singleValues.reset();
}
