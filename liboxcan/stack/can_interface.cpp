#include "liboxcan/stack/can_interface.h"

#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_time.h"
#include "liboxio/runtime/log.h"

#include <iomanip>

using oxio::Log;

CanInterface::CanInterface(std::shared_ptr<ICanInterfaceCallback> callback)
    : m_clock([] { return std::chrono::steady_clock::now(); }), m_callback(std::move(callback))
{
    m_heartbeat = std::make_shared<CanHeartbeat>(*this);
    m_time = std::make_shared<CanTime>(*this);
    m_logStream.fill('0');
    m_lastLoggedFrame = m_clock();
    m_heartbeat->setLoggingStream(&m_logStream);
    m_time->setLoggingStream(&m_logStream);
}

CanInterface::~CanInterface() = default;

bool CanInterface::setup(CanSettings settings)
{
    if (setCanSettings(settings) != 0) {
        return false;
    }
    return ipc()->setup(*this);
}

int CanInterface::setCanSettings(const CanSettings& settings)
{
    if (!m_busRateApplied || settings.busRate != m_settings.busRate) {
        if (driver_setCanBaudRate(settings.busRate) == -1) {
            return -1;
        }
        m_busRateApplied = true;
    }
    m_settings = settings;
    return 0;
}

CanNodeInfo* CanInterface::getCanNodeInfo(unsigned char node)
{
    return node < NODE_COUNT ? &m_nodes[node] : nullptr;
}

void CanInterface::getNodeBerechtigung(berechtigung_struct* record, unsigned char node) const
{
    if (record != nullptr && node < NODE_COUNT) {
        *record = m_berechtigung[node];
    }
}

void CanInterface::setNodeBerechtigung(berechtigung_struct* record, unsigned char node)
{
    if (record != nullptr && node < NODE_COUNT) {
        m_berechtigung[node] = *record;
    }
}

void CanInterface::resetNodeBerechtigung(unsigned char node)
{
    if (node < NODE_COUNT) {
        m_berechtigung[node] = berechtigung_struct{};
    }
}

ICanObject* CanInterface::getCanObject(unsigned long address) const
{
    if (address > 0xFFFFFFFFul) {
        return nullptr;
    }
    return m_dictionary.getObject(static_cast<unsigned int>(address));
}

void CanInterface::nodeBootUpEvent(unsigned int node)
{
    if (m_canClient) {
        m_canClient->canNodeReset(node);
    }
    if (m_canServerContainer) {
        m_canServerContainer->canNodeReset(node);
    }
}

void CanInterface::nodeTimeoutEvent(unsigned int node)
{
    Log::printOxUserLog(4, "CAN bus node error, node number: %u\n", node);
    nodeBootUpEvent(node);
}

void CanInterface::systemTimeValidEvent(bool valid)
{
    if (m_time) {
        m_time->setSystemTimeValid(valid);
    }
}

void CanInterface::checkAnalogOutputFormat(bool& needShort, bool& needLong)
{
    needShort = false;
    needLong = false;
    for (unsigned int node = 1; node < NODE_COUNT; ++node) {
        const CanNodeInfo& info = m_nodes[node];
        if (info.remainingTime == 0 || info.deviceId == 127) {
            continue;
        }
        if (info.supports(CAN_FEATURE_LONG_ANALOG)) {
            needLong = true;
        } else {
            needShort = true;
        }
        if (needShort && needLong) {
            return;
        }
    }
}

void CanInterface::clearCanNodeTimeout()
{
    CanNodeInfoEvent events[NODE_COUNT];
    unsigned int count = 0;
    for (unsigned int node = 0; node < NODE_COUNT; ++node) {
        CanNodeInfo& info = m_nodes[node];
        if (info.state != DEVICE_CAN_STATE_UNKNOWN && info.remainingTime == 0) {
            info.reset();
            events[count++] = CanNodeInfoEvent(static_cast<uint8_t>(node), DEVICE_CAN_STATE_UNKNOWN, 0, 0, 0, false, false);
        }
    }
    if (count > 0) {
        ipc()->publishCanNodeInfoChange(events, count);
    }
}

void CanInterface::setLoggingLvl(CanLogSettings settings, oxcan::IdMapping mapping)
{
    if (mapping != oxcan::ID_MAPPING_ALL) {
        if (CanService* target = mappedService(mapping)) {
            target->setLoggingSettings(settings);
        }
        return;
    }
    m_sdoLogLevel = static_cast<uint8_t>(settings >> 8);
    m_logFlags = static_cast<uint8_t>(settings & oxcan::LOG_FRAME);
    for (Service which : {Service::Client, Service::ServerContainer, Service::PdoIo, Service::MpdoAdressHandler,
             Service::Heartbeat, Service::Time}) {
        if (CanService* target = slot(which)) {
            target->setLoggingSettings(settings);
        }
    }
}

void CanInterface::logCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    auto now = m_clock();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastLoggedFrame).count();
    m_logStream << '\n' << std::dec << std::setw(6) << elapsed << *msg;
    m_lastLoggedFrame = now;
}

CanService* CanInterface::slot(Service which) const
{
    switch (which) {
    case Service::Client:
        return m_canClient.get();
    case Service::ServerContainer:
        return m_canServerContainer.get();
    case Service::MpdoAdressHandler:
        return m_mpdoAdressHandler.get();
    case Service::Heartbeat:
        return m_heartbeat.get();
    case Service::Time:
        return m_time.get();
    case Service::PdoIo:
        return m_pdoIo.get();
    case Service::LogHandler:
        return m_logHandler.get();
    }
    return nullptr;
}

std::shared_ptr<CanService> CanInterface::service(Service which) const
{
    switch (which) {
    case Service::Client:
        return m_canClient;
    case Service::ServerContainer:
        return m_canServerContainer;
    case Service::MpdoAdressHandler:
        return m_mpdoAdressHandler;
    case Service::Heartbeat:
        return m_heartbeat;
    case Service::Time:
        return m_time;
    case Service::PdoIo:
        return m_pdoIo;
    case Service::LogHandler:
        return m_logHandler;
    }
    return nullptr;
}

bool CanInterface::setService(Service which, std::shared_ptr<CanService> replacement)
{
    std::shared_ptr<CanService>* target = nullptr;
    switch (which) {
    case Service::Client:
        target = &m_canClient;
        break;
    case Service::ServerContainer:
        target = &m_canServerContainer;
        break;
    case Service::MpdoAdressHandler:
        target = &m_mpdoAdressHandler;
        break;
    case Service::PdoIo:
        target = &m_pdoIo;
        break;
    case Service::LogHandler:
        target = &m_logHandler;
        break;
    case Service::Heartbeat:
    case Service::Time:
        return false;
    }
    if (replacement) {
        replacement->setLoggingStream(&m_logStream);
    }
    *target = std::move(replacement);
    return true;
}

CanService* CanInterface::dispatchTarget(uint32_t functionCode) const
{
    switch (functionCode) {
    case FC_TIME:
        return m_time.get();
    case 0x180:
    case 0x1C0:
    case 0x200:
    case 0x240:
    case 0x280:
    case 0x2C0:
    case 0x300:
    case 0x340:
    case 0x380:
    case 0x3C0:
    case 0x480:
        return m_pdoIo.get();
    case FC_MPDO:
        return m_mpdoAdressHandler.get();
    case FC_SDO_RESPONSE:
    case FC_SDO_RESPONSE_ALT:
        return m_canClient.get();
    case FC_SDO_REQUEST:
        return m_canServerContainer.get();
    case FC_HEARTBEAT:
        return m_heartbeat.get();
    default:
        return nullptr;
    }
}

CanService* CanInterface::mappedService(oxcan::IdMapping functionCode) const
{
    if (functionCode < 0) {
        return nullptr;
    }
    return dispatchTarget(static_cast<uint32_t>(functionCode));
}

void CanInterface::driver_handleRecvCanMsg(can_msg& msg)
{
    if ((m_logFlags & oxcan::LOG_FRAME) != 0) {
        logCanMsg(&msg);
    }
    if (CanService* target = dispatchTarget(msg.msg_id & ~NODE_MASK)) {
        target->handleRecvCanMsg(&msg);
    }
    flushLogStream();
}

void CanInterface::flushLogStream()
{
    if (m_logStream.tellp() > 0) {
        std::string text = m_logStream.str();
        Log::printOxSystemLog(7, "%s\n", text.c_str());
        m_logStream.str(std::string());
    }
    if (!m_logStream.good()) {
        Log::printOxSystemLog(3, "error CanInterface::m_logStream is bad\n");
        m_logStream.clear();
        if (!m_logStream.good()) {
            Log::printOxSystemLog(3, "error CanInterface::m_logStream is still bad after clear\n");
        }
    }
}

void CanInterface::driver_handleMsTimer()
{
    for (CanService* target : {m_canServerContainer.get(), m_canClient.get(), m_pdoIo.get()}) {
        if (target != nullptr) {
            target->time_highResTick();
        }
    }
    flushLogStream();
}

void CanInterface::driver_handleSecTimer()
{
    for (CanService* target : {static_cast<CanService*>(m_heartbeat.get()), static_cast<CanService*>(m_time.get()),
             m_pdoIo.get()}) {
        if (target != nullptr) {
            target->time_lowResTick();
        }
    }
    flushLogStream();
}

std::shared_ptr<ICanInterfaceCallback> CanInterface::ipc()
{
    if (!m_callback) {
        m_callback = std::make_shared<ICanInterfaceCallback>();
    }
    return m_callback;
}

void CanInterface::delServices()
{
    m_canClient.reset();
    m_canServerContainer.reset();
    m_mpdoAdressHandler.reset();
    m_heartbeat.reset();
    m_time.reset();
    m_pdoIo.reset();
    m_logHandler.reset();
}

void CanInterface::setMonotonicClock(MonotonicClock clock)
{
    if (clock) {
        m_clock = std::move(clock);
        m_lastLoggedFrame = m_clock();
    }
}
