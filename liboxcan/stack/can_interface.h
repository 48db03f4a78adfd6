#pragma once

#include "liboxcan/stack/can_bus_rate.h"
#include "liboxcan/stack/can_function_codes.h"
#include "liboxcan/stack/can_interface_callback.h"
#include "liboxcan/stack/can_log_settings.h"
#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_node_info.h"
#include "liboxcan/stack/can_object_dictionary.h"
#include "liboxcan/stack/can_service.h"
#include "liboxcan/stack/can_settings.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

class CanHeartbeat;
class CanTime;

// The core of the CAN stack: owns the protocol services, the node and authorisation tables,
// the object dictionary and the settings; dispatches received frames by function code and
// distributes the ticks. Sending and the bit rate are the derived class's (the driver's).
// Everything runs on the CAN thread.
class CanInterface {
public:
    static constexpr unsigned int NODE_COUNT = 63; // node numbers 0 to 62
    static constexpr uint32_t NODE_MASK = 0x3F;

    // The services of the stack, in the order they are created; each names a slot.
    enum class Service { Client, ServerContainer, MpdoAdressHandler, Heartbeat, Time, PdoIo, LogHandler };
    static constexpr size_t SERVICE_COUNT = static_cast<size_t>(Service::LogHandler) + 1;

    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit CanInterface(std::shared_ptr<ICanInterfaceCallback> callback);
    virtual ~CanInterface();
    CanInterface(const CanInterface&) = delete;
    CanInterface& operator=(const CanInterface&) = delete;

    // -1 means failure.
    virtual int sendCanMsg(can_msg* msg) = 0;
    virtual int driver_setCanBaudRate(CanBusRate rate) = 0;

    bool setup(CanSettings settings);
    int setCanSettings(const CanSettings& settings);
    CanSettings getCanSettings() const { return m_settings; }

    CanNodeInfo* getCanNodeInfo(unsigned char node);
    void getNodeBerechtigung(berechtigung_struct* record, unsigned char node) const;
    void setNodeBerechtigung(berechtigung_struct* record, unsigned char node);
    void resetNodeBerechtigung(unsigned char node);

    ICanObject* getCanObject(unsigned long address) const;
    CanObjectDictionary& objectDictionary() { return m_dictionary; }

    void nodeBootUpEvent(unsigned int node);
    void nodeTimeoutEvent(unsigned int node);
    void systemTimeValidEvent(bool valid);
    void checkAnalogOutputFormat(bool& needShort, bool& needLong);
    void clearCanNodeTimeout();

    void setLoggingLvl(CanLogSettings settings, oxcan::IdMapping mapping);
    void logCanMsg(can_msg* msg);
    // Bit 0: every received and sent frame is logged.
    uint8_t loggingFlags() const { return m_logFlags; }
    uint8_t sdoLoggingLevel() const { return m_sdoLogLevel; }

    CanService* mappedService(oxcan::IdMapping functionCode) const;

    void driver_handleRecvCanMsg(can_msg& msg);
    void driver_handleMsTimer();
    // Whether a service counts milliseconds now (an SDO transfer or handshake, pacing of
    // information replies); the driver's 1 ms source sleeps otherwise.
    bool wantsMsTicks() const;
    void driver_handleSecTimer();

    // Never null: a receiver that ignores everything is created when none is held.
    std::shared_ptr<ICanInterfaceCallback> ipc();

    void delServices();

    // The service in one slot of the stack, or null when it is not there.
    std::shared_ptr<CanService> service(Service which) const;
    // Puts a service into a slot; the services built outside this core install themselves
    // here. The heartbeat and time slots hold the core's own services and are not replaced.
    bool setService(Service which, std::shared_ptr<CanService> replacement);
    CanHeartbeat* heartbeat() const;
    CanTime* canTime() const;

    // The clock of the frame lines' millisecond prefix.
    void setMonotonicClock(MonotonicClock clock);

protected:
    // Prints what the services wrote to the log stream and empties it.
    void flushLogStream();
    // The settings themselves, for objects of the dictionary that expose them on the bus.
    CanSettings& settingsRef() { return m_settings; }
    // Drops the core's reference to the callback; reports go to an ignoring receiver after.
    void releaseCallback() { m_callback.reset(); }

private:
    CanService* dispatchTarget(uint32_t functionCode) const;
    CanService* slot(Service which) const;

    // Indexed by Service; destroyed in reverse order of creation.
    std::array<std::shared_ptr<CanService>, SERVICE_COUNT> m_services;

    uint8_t m_logFlags = 0;
    // Set once anything could have written to the log stream; until then a flush after
    // every frame and tick only looks at the settings.
    bool m_logStreamUsed = false;
    uint8_t m_sdoLogLevel = 0;
    berechtigung_struct m_berechtigung[NODE_COUNT]{};
    CanNodeInfo m_nodes[NODE_COUNT];
    CanObjectDictionary m_dictionary;
    CanSettings m_settings;
    bool m_busRateApplied = false;
    std::ostringstream m_logStream;
    MonotonicClock m_clock;
    std::chrono::steady_clock::time_point m_lastLoggedFrame;
    std::shared_ptr<ICanInterfaceCallback> m_callback;
};
