#pragma once

#include "liboxcan/service/can_meldung_struct.h"
#include "liboxcan/service/log_task.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/sdo_services.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxcan/stack/sdo_callback.h"
#include "liboxio/device/device_code.h"
#include "liboxio/values/io_value.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CanLogHandler;
class Interface_Driver;

// The facade of the CAN service: the CAN core plus the SocketCAN driver that runs it. A
// program constructs it with the MQTT binding as callback (before any other event loop
// exists, so that the driver's loop becomes the process default), calls setup() and run(),
// and from then on uses the operations below from any thread: they carry the request onto
// the CAN thread with post() and, in the synchronous forms, wait for it there.
//
// The synchronous forms must not be called on the CAN thread itself.
class Galvori : public CanInterface {
public:
    using ProgressFunc = std::function<void(unsigned int done, unsigned int total)>;

    // Addresses of the default dictionary entries.
    static constexpr unsigned int OBJ_DEVICE_CODE = CanObjectDictionary::address(0x23E2, 1);
    static constexpr unsigned int OBJ_DESIGNATION = CanObjectDictionary::address(0x2512, 0);
    static constexpr unsigned int DESIGNATION_MAX_CHARS = 24;
    static constexpr unsigned char SDO_SERVER_CHANNELS = 4;
    static constexpr unsigned int SDO_SERVER_BUFFER = 250000;

    explicit Galvori(std::shared_ptr<ICanInterfaceCallback> callback);
    ~Galvori() override;

    // Driver (loop, timers, socket), settings of `code`, then the callback's set-up, whose
    // result is returned. `vcanSocketPath` (or OX_VCAN_SOCKET when empty) selects the
    // virtual CAN hub instead of SocketCAN.
    bool setup(oxio::DeviceCode code, const std::string& vcanSocketPath = {});
    // Starts the CAN thread; the caller owns (and joins) it.
    std::thread* run();
    // Ends the CAN thread's loop (from any thread); join the thread afterwards.
    void stop();
    // Whether the CAN thread's loop has returned (stopped, or ended by a fatal error).
    bool loopEnded() const { return m_loopEnded.load(); }

    int sendCanMsg(can_msg* msg) override;
    int driver_setCanBaudRate(CanBusRate rate) override;

    // Queues `work` for the CAN thread; false when it could not be queued.
    bool post(const std::function<void()>& work);

    // SDO access; `address` as in the object dictionary (index + subindex * 65536), `node` 1 to 63.
    void sdoAction(std::shared_ptr<SdoCallback>& cb, unsigned int address, unsigned char node, SdoProtocol protocol,
        unsigned char* data, unsigned int len, const ProgressFunc& progress);
    SdoCallbackInfo sdoRead(unsigned int address, unsigned char node, bool block, const ProgressFunc& progress = {});
    SdoCallbackInfo sdoWrite(unsigned int address, unsigned char node, bool block, unsigned char* data,
        unsigned int len, const ProgressFunc& progress = {});
    std::shared_ptr<SdoCallback> sdoRead_nb(unsigned int address, unsigned char node, bool block);
    std::shared_ptr<SdoCallback> sdoWrite_nb(unsigned int address, unsigned char node, bool block,
        unsigned char* data, unsigned int len);
    static SdoCallbackInfo getSdoCallbackInfo(std::shared_ptr<SdoCallback>& cb);

    // Node and authorisation information.
    int get(CanNodeInfo* out, unsigned int node);
    int getNodeInfo(std::vector<std::pair<unsigned char, CanNodeInfo>>* list, const std::function<void()>& done = {});
    // Copies `count` records starting with node `first` (nodes first to first + count - 1,
    // all within 0 to 62) into out[0] to out[count - 1].
    int getAuthorisationInfo(berechtigung_struct* out, unsigned int first, unsigned int count);
    int clearNodeTimeouts();

    // Process data and settings: posted, never waited for.
    int setAnalogOutputData(unsigned int n, const IoValue& value);
    int setDigitalOutputData(unsigned int n, const IoValue& value);
    int setAnalogInputSettings(const std::vector<std::pair<unsigned char, InputPdoSetting<int>>>& settings);
    int setDigitalInputSettings(const std::vector<std::pair<unsigned char, InputPdoSetting<bool>>>& settings);
    int setAnalogOutputSettings(const std::vector<std::pair<unsigned char, OutputPdoSetting<double>>>& settings);
    int setDigitalOutputSettings(const std::vector<std::pair<unsigned char, OutputPdoSetting<bool>>>& settings);

    // The caller names the channels; channels that do not exist leave their entries alone.
    int getAnalogInput(std::vector<std::pair<unsigned char, InputPdo<int>>>* list,
        const std::function<void()>& done = {});
    int getDigitalInput(std::vector<std::pair<unsigned char, InputPdo<bool>>>* list,
        const std::function<void()>& done = {});
    int getAnalogOutput(std::vector<std::pair<unsigned char, OutputPdo<double>>>* list,
        const std::function<void()>& done = {});
    int getDigitalOutput(std::vector<std::pair<unsigned char, OutputPdo<bool>>>* list,
        const std::function<void()>& done = {});

    int getInterfaceSettings(CanSettings& settings);
    int setInterfaceCanSettings(CanSettings& settings);
    int setServiceLoggingLvl(CanLogSettings& settings, oxcan::IdMapping mapping);

    // Log read-out of the nodes named in `list` (CanLogHandler); waits until it has ended.
    // A refused request (a read-out is running) marks every entry "requested" (1).
    int readLoggingData(std::vector<NodeLogData>& list);

    // Controller messages (object 0x57E2/1): the table, and an action sent to a message's node.
    int getActiveK5Messages(std::vector<CanMeldungStruct>* list, const std::function<void()>& done = {});
    int doK5MessageAction(unsigned char node, unsigned int id, MeldungActionStatus action,
        const std::function<void(bool)>& done = {});

    Interface_Driver& driver() { return *m_driver; }
    Pdo_IO* pdoIo() const { return m_pdo.get(); }
    CanClient* canClient() const { return m_sdo.client.get(); }
    CanLogHandler* logHandler() const { return m_logHandler.get(); }

private:
    void registerServices();
    void addDefaultCanObj();

    // The synchronous/asynchronous pattern: with `done` the filled work is posted and the
    // call returns at once; without it the caller waits until the work has run.
    int postAndMaybeWait(const std::function<void(const std::function<void()>&)>& fill,
        const std::function<void()>& done);
    template <typename Entry, typename Channel>
    int copyChannels(std::vector<Entry>* list, Channel* (Pdo_IO::*lookup)(unsigned char),
        const std::function<void()>& done);

    Interface_Driver* m_driver = nullptr;
    // The services this facade installed into the core's slots, typed.
    SdoServices m_sdo;
    std::shared_ptr<Pdo_IO> m_pdo;
    std::shared_ptr<CanLogHandler> m_logHandler;
    std::atomic<bool> m_loopEnded{false};
};
