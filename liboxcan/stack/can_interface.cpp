/*
 * Routes each received frame through a compile-time table from function code to service slot and
 * drives the millisecond and second ticks through fixed service lists. It also holds the node
 * table, the berechtigung records and the object dictionary that the services read through it. The
 * heartbeat and time slots are filled by the constructor and cannot be replaced; setService fills
 * the others and hands each the shared log stream. Whatever a frame or tick writes to that stream
 * is sent to the system log at the end of that call.
 */
#include "liboxcan/stack/can_interface.h"

#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_time.h"
#include "liboxio/runtime/log.h"

#include <iomanip>

using oxio::Log;

namespace {

using Service = CanInterface::Service;

constexpr size_t slotIndex(Service which)
{
    return static_cast<size_t>(which);
}

// Function code -> slot, for every code of an 11-bit identifier.
constexpr uint32_t FUNCTION_CODE_STEP = CanInterface::NODE_MASK + 1;
constexpr int8_t NO_SERVICE = -1;

// Holds one entry per function code of an 11-bit identifier: code 0x580 lands at index 0x580 /
// FUNCTION_CODE_STEP.
constexpr std::array<int8_t, 0x800 / FUNCTION_CODE_STEP> buildDispatchTable()
{
    std::array<int8_t, 0x800 / FUNCTION_CODE_STEP> table{};
    // Unrouted codes keep NO_SERVICE, so dispatchTarget returns null and such frames are only
    // logged.
    table.fill(NO_SERVICE);
    auto route = [&table](uint32_t functionCode, Service which) {
        table[functionCode / FUNCTION_CODE_STEP] = static_cast<int8_t>(slotIndex(which));
    };
    route(CanTime::FUNCTION_CODE, Service::Time);
    route(CanHeartbeat::FUNCTION_CODE, Service::Heartbeat);
    route(oxcan::FC_MPDO, Service::MpdoAdressHandler);
    route(oxcan::FC_SDO_RESPONSE, Service::Client);
    route(oxcan::FC_SDO_RESPONSE_ALT, Service::Client);
    route(oxcan::FC_SDO_REQUEST, Service::ServerContainer);
    // All eleven PDO codes share the PdoIo slot.
    for (uint32_t functionCode : oxcan::FC_PDO) {
        route(functionCode, Service::PdoIo);
    }
    return table;
}

constexpr auto DISPATCH_TABLE = buildDispatchTable();

// The tick walks keep a fixed order: it decides the order of the frames sent in one tick.
constexpr Service MS_TICK_SERVICES[] = {Service::ServerContainer, Service::Client, Service::PdoIo};
constexpr Service SEC_TICK_SERVICES[] = {Service::Heartbeat, Service::Time, Service::PdoIo};
// The services that keep per-node state.
constexpr Service NODE_RESET_SERVICES[] = {Service::Client, Service::ServerContainer};

} // namespace

CanInterface::CanInterface(std::shared_ptr<ICanInterfaceCallback> callback)
    : m_clock([] { return std::chrono::steady_clock::now(); }), m_callback(std::move(callback))
{
    // Because setService refuses these two slots, heartbeat() and canTime() can cast them
    // directly; after delServices they return null.
    m_services[slotIndex(Service::Heartbeat)] = std::make_shared<CanHeartbeat>(*this);
    m_services[slotIndex(Service::Time)] = std::make_shared<CanTime>(*this);
    // With fill '0', the setw(6) in logCanMsg pads the elapsed time: 42 ms prints as 000042.
    m_logStream.fill('0');
    m_lastLoggedFrame = m_clock();
    slot(Service::Heartbeat)->setLoggingStream(&m_logStream);
    slot(Service::Time)->setLoggingStream(&m_logStream);
}

CanInterface::~CanInterface() = default;

bool CanInterface::setup(CanSettings settings)
{
    // The IPC callback is set up only once the settings, including the bus rate, have been
    // applied.
    if (setCanSettings(settings) != 0) {
        return false;
    }
    return ipc()->setup(*this);
}

int CanInterface::setCanSettings(const CanSettings& settings)
{
    // The driver is called on the first call and whenever the rate changes. After a driver failure
    // neither the flag nor m_settings changes, so retrying the same rate calls the driver again.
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
    // Addresses above 32 bits are rejected rather than truncated into a different object.
    if (address > 0xFFFFFFFFul) {
        return nullptr;
    }
    return m_dictionary.getObject(static_cast<unsigned int>(address));
}

void CanInterface::nodeBootUpEvent(unsigned int node)
{
    // Only the client and the server container hold per-node state; empty slots are skipped.
    for (Service which : NODE_RESET_SERVICES) {
        if (CanService* target = slot(which)) {
            target->canNodeReset(node);
        }
    }
}

void CanInterface::nodeTimeoutEvent(unsigned int node)
{
    Log::printOxUserLog(4, "CAN bus node error, node number: %u\n", node);
    // A timeout resets the same per-node state as a boot-up after logging at user-log level 4.
    nodeBootUpEvent(node);
}

void CanInterface::systemTimeValidEvent(bool valid)
{
    if (CanTime* time = canTime()) {
        time->setSystemTimeValid(valid);
    }
}

void CanInterface::checkAnalogOutputFormat(bool& needShort, bool& needLong)
{
    needShort = false;
    needLong = false;
    // Node 0, unsupervised nodes and nodes announcing device id 127 are skipped; the loop stops as
    // soon as both formats are needed.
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
    // Only known nodes that are no longer supervised are reset, and all their events go out in one
    // call.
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
    // A single mapping reaches only the service dispatching that function code; m_sdoLogLevel and
    // m_logFlags stay as they are.
    if (mapping != oxcan::ID_MAPPING_ALL) {
        if (CanService* target = mappedService(mapping)) {
            target->setLoggingSettings(settings);
        }
        return;
    }
    // The high byte carries the SDO log level, and only the LOG_FRAME bit of the low part is kept
    // for the interface itself.
    m_sdoLogLevel = static_cast<uint8_t>(settings >> 8);
    m_logFlags = static_cast<uint8_t>(settings & oxcan::LOG_FRAME);
    // Every service but the log handler.
    for (size_t index = 0; index < m_services.size(); ++index) {
        if (index != slotIndex(Service::LogHandler) && m_services[index]) {
            m_services[index]->setLoggingSettings(settings);
        }
    }
}

void CanInterface::logCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    // Setting the flag makes flushLogStream print even when every log setting is zero.
    m_logStreamUsed = true;
    auto now = m_clock();
    // The printed time is the gap since the previously logged frame; the first frame counts from
    // construction or from the last setMonotonicClock.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastLoggedFrame).count();
    m_logStream << '\n' << std::dec << std::setw(6) << elapsed << *msg;
    m_lastLoggedFrame = now;
}

CanService* CanInterface::slot(Service which) const
{
    return m_services[slotIndex(which)].get();
}

std::shared_ptr<CanService> CanInterface::service(Service which) const
{
    return m_services[slotIndex(which)];
}

bool CanInterface::setService(Service which, std::shared_ptr<CanService> replacement)
{
    if (which == Service::Heartbeat || which == Service::Time) {
        return false;
    }
    if (replacement) {
        replacement->setLoggingStream(&m_logStream);
    }
    m_services[slotIndex(which)] = std::move(replacement);
    return true;
}

CanHeartbeat* CanInterface::heartbeat() const
{
    return static_cast<CanHeartbeat*>(slot(Service::Heartbeat));
}

CanTime* CanInterface::canTime() const
{
    return static_cast<CanTime*>(slot(Service::Time));
}

CanService* CanInterface::dispatchTarget(uint32_t functionCode) const
{
    // Identifiers with node bits set, or beyond the table, have no service, so mappedService
    // accepts FC_MPDO but not FC_MPDO + 1.
    if ((functionCode & NODE_MASK) != 0 || functionCode / FUNCTION_CODE_STEP >= DISPATCH_TABLE.size()) {
        return nullptr;
    }
    int8_t target = DISPATCH_TABLE[functionCode / FUNCTION_CODE_STEP];
    return target == NO_SERVICE ? nullptr : m_services[static_cast<size_t>(target)].get();
}

CanService* CanInterface::mappedService(oxcan::IdMapping functionCode) const
{
    // Negative mapping values have no service.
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
    // Clearing the node bits turns the identifier into its function code: a heartbeat of node 5
    // (0x705) reaches the heartbeat service through 0x700.
    if (CanService* target = dispatchTarget(msg.msg_id & ~NODE_MASK)) {
        target->handleRecvCanMsg(&msg);
    }
    flushLogStream();
}

void CanInterface::flushLogStream()
{
    // m_logStreamUsed acts as a latch: once anything was logged or any setting was non-zero, every
    // later call flushes without this scan.
    if (!m_logStreamUsed) {
        bool any = m_logFlags != 0;
        for (size_t index = 0; index < m_services.size() && !any; ++index) {
            any = m_services[index] && m_services[index]->loggingSettings() != 0;
        }
        if (!any) {
            return; // nobody writes to the stream while every setting is 0
        }
        m_logStreamUsed = true;
    }
    // Non-empty text goes to the system log at level 7, and the stream is emptied so the next call
    // starts fresh.
    if (m_logStream.tellp() > 0) {
        std::string text = m_logStream.str();
        Log::printOxSystemLog(7, "%s\n", text.c_str());
        m_logStream.str(std::string());
    }
    if (!m_logStream.good()) {
        Log::printOxSystemLog(3, "error CanInterface::m_logStream is bad\n");
        // Clearing the error state keeps later writes from being dropped silently.
        m_logStream.clear();
        if (!m_logStream.good()) {
            Log::printOxSystemLog(3, "error CanInterface::m_logStream is still bad after clear\n");
        }
    }
}

void CanInterface::driver_handleMsTimer()
{
    for (Service which : MS_TICK_SERVICES) {
        if (CanService* target = slot(which)) {
            target->time_highResTick();
        }
    }
    flushLogStream();
}

bool CanInterface::wantsMsTicks() const
{
    // True as soon as one service in the tick list asks for ticks; empty slots never do.
    for (Service which : MS_TICK_SERVICES) {
        if (CanService* target = slot(which); target != nullptr && target->needsHighResTick()) {
            return true;
        }
    }
    return false;
}

void CanInterface::driver_handleSecTimer()
{
    for (Service which : SEC_TICK_SERVICES) {
        if (CanService* target = slot(which)) {
            target->time_lowResTick();
        }
    }
    flushLogStream();
}

std::shared_ptr<ICanInterfaceCallback> CanInterface::ipc()
{
    // The default callback is created on first use and kept, so ipc() never returns null.
    if (!m_callback) {
        m_callback = std::make_shared<ICanInterfaceCallback>();
    }
    return m_callback;
}

void CanInterface::delServices()
{
    // Afterwards dispatch and ticks find only empty slots and skip them, and heartbeat() and
    // canTime() return null.
    for (std::shared_ptr<CanService>& service : m_services) {
        service.reset();
    }
}

void CanInterface::setMonotonicClock(MonotonicClock clock)
{
    // An empty clock is ignored; a new clock resets the reference point so that the next elapsed
    // time is not taken across two clocks.
    if (clock) {
        m_clock = std::move(clock);
        m_lastLoggedFrame = m_clock();
    }
}
