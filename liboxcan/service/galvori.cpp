/*
 * Implements the Galvori facade. The constructor creates the driver and installs the SDO services,
 * PDO I/O, log handler and default dictionary objects. The destructor tears them down in reverse,
 * so the driver's loop outlives everything registered on it. Callers on other threads reach the
 * CAN core only through post(), which queues a closure on the driver's loop. postAndMaybeWait()
 * builds the synchronous forms on top of post() by blocking on a shared condition variable until
 * the closure signals. SDO transfers check their arguments, take the client's CAN lock and hand
 * transfer settings to the client on the loop, reporting through an SdoCallback.
 */
#include "liboxcan/service/galvori.h"

#include "liboxcan/service/can_log_handler.h"
#include "liboxcan/service/k5_meldungen.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/interface_driver.h"
#include "liboxcan/stack/wide_string_ref_obj.h"
#include "liboxio/runtime/cond_var.h"
#include "liboxio/runtime/log.h"

#include <cstring>

using oxio::Log;

namespace {

// Highest node number that the per-node loops and range checks accept; the node tables are walked
// from 0 to LAST_NODE.
constexpr unsigned int LAST_NODE = CanInterface::NODE_COUNT - 1; // 62
// Keeps the low 24 bits of an address, which hold the 16-bit index and the 8-bit subindex; for
// example, index 0x4FF5 with subindex 4 gives 0x44FF5.
constexpr unsigned int SDO_ADDRESS_MASK = 0xFFFFFF;
// Only nodes 1 to 63 are addressable by SDO; node 0 and anything from 64 up are refused.
constexpr unsigned char SDO_NODE_LIMIT = 64;

} // namespace

Galvori::Galvori(std::shared_ptr<ICanInterfaceCallback> callback) : CanInterface(std::move(callback))
{
    // The driver must exist before registerServices() runs, because the services register on its
    // loop.
    m_driver = new Interface_Driver;
    registerServices();
}

Galvori::~Galvori()
{
    // The binding may be destroyed right here (when this was the last reference); it still
    // publishes on the driver's loop, so the driver goes last.
    releaseCallback();
    delServices();
    // The SDO services hold registrations on the driver's loop.
    m_logHandler.reset();
    m_pdo.reset();
    m_sdo = SdoServices{};
    delete m_driver;
    m_driver = nullptr;
}

void Galvori::registerServices()
{
    // Client, server container and connection handler share one SdoLogger.
    m_sdo = installSdoServices(*this, SDO_SERVER_CHANNELS, SDO_SERVER_BUFFER);
    m_pdo = Pdo_IO::install(*this);
    // Installed after the SDO services because the log handler is given their client;
    // addDefaultCanObj() likewise passes that client to K5Meldungen, so this order must hold.
    m_logHandler = CanLogHandler::install(*this, m_sdo.client);
    addDefaultCanObj();
}

void Galvori::addDefaultCanObj()
{
    CanSettings& settings = settingsRef();
    // The low byte of the device code: the code is stored little-endian on every target.
    objectDictionary().addObject(OBJ_DEVICE_CODE, std::make_unique<CanRefObject>(&settings.deviceCode, 1));
    objectDictionary().addObject(OBJ_DESIGNATION,
        std::make_unique<WideStringRefObj>(settings.designation, DESIGNATION_MAX_CHARS));
    objectDictionary().addObject(CanObjectDictionary::address(K5Meldungen::INDEX, K5Meldungen::SUBINDEX),
        std::make_unique<K5Meldungen>(*this, m_sdo.client.get()));
}

bool Galvori::setup(oxio::DeviceCode code, const std::string& vcanSocketPath)
{
    // If the driver cannot be set up, CanInterface::setup is never called and the core's settings
    // stay unset.
    if (!m_driver->setup(this, vcanSocketPath)) {
        return false;
    }
    return CanInterface::setup(CanSettings(code));
}

std::thread* Galvori::run()
{
    // Cleared before the thread starts so that loopEnded() does not report an earlier run; the
    // thread sets it again once driver->run() returns, whatever ended the loop.
    m_loopEnded = false;
    // The thread is heap-allocated and handed to the caller, who must join and delete it; this
    // object keeps no pointer to it.
    return new std::thread([this] {
        m_driver->run();
        m_loopEnded = true;
    });
}

void Galvori::stop()
{
    m_driver->epoll().stopLoop();
}

int Galvori::sendCanMsg(can_msg* msg)
{
    // Bit 0 of the logging flags logs each outgoing message before it is sent; the message is sent
    // either way.
    if ((loggingFlags() & 1) != 0) {
        logCanMsg(msg);
    }
    return m_driver->sendCanMsg(msg);
}

int Galvori::driver_setCanBaudRate(CanBusRate rate)
{
    return m_driver->setCanBaudRate(rate);
}

bool Galvori::post(const std::function<void()>& work)
{
    return m_driver->epoll().pushWork(work);
}

// --- SDO access ---

void Galvori::sdoAction(std::shared_ptr<SdoCallback>& cb, unsigned int address, unsigned char node,
    SdoProtocol protocol, unsigned char* data, unsigned int len, const ProgressFunc& progress)
{
    // Only the two download protocols carry data, so only they need a non-null buffer and a
    // non-zero length; uploads pass nullptr and 0.
    const bool download = protocol == SDO_PROTOCOL_DOWNLOAD || protocol == SDO_PROTOCOL_BLOCK_DOWNLOAD;
    CanClient* client = canClient();
    // Any failed check sets SDO_REQUEST_INVALID on the callback, when there is one, and returns
    // without touching the lock or the loop.
    if (address == 0 || node == 0 || node >= SDO_NODE_LIMIT || (download && (data == nullptr || len == 0)) ||
        client == nullptr) {
        if (cb) {
            cb->setStatus(SDO_REQUEST_INVALID);
        }
        return;
    }
    // The lock is taken on the calling thread before the work is queued. It is released here only
    // when queuing fails; otherwise this function leaves it held for the queued transfer.
    client->acquireCanLock();
    SdoTransferSettings settings(address & SDO_ADDRESS_MASK, node, protocol, cb, data, len, progress);
    // The settings are captured by value and applied by the client on the CAN thread; the callback
    // and progress function travel with them.
    if (!post([client, settings]() mutable { client->setSdoTransferSettings(settings); })) {
        Log::printOxSystemLog(3, "Galvori::sdoAction failed to push work\n");
        if (cb) {
            cb->setStatus(SDO_NOT_STARTED);
        }
        client->canlock().release();
    }
}

SdoCallbackInfo Galvori::sdoRead(unsigned int address, unsigned char node, bool block, const ProgressFunc& progress)
{
    // A fresh callback is made for each call; wait() blocks this thread until the transfer
    // reports, so this form must not run on the CAN thread.
    auto cb = std::make_shared<SdoCallback>();
    sdoAction(cb, address, node, block ? SDO_PROTOCOL_BLOCK_UPLOAD : SDO_PROTOCOL_UPLOAD, nullptr, 0, progress);
    return cb->wait();
}

SdoCallbackInfo Galvori::sdoWrite(unsigned int address, unsigned char node, bool block, unsigned char* data,
    unsigned int len, const ProgressFunc& progress)
{
    auto cb = std::make_shared<SdoCallback>();
    sdoAction(cb, address, node, block ? SDO_PROTOCOL_BLOCK_DOWNLOAD : SDO_PROTOCOL_DOWNLOAD, data, len, progress);
    return cb->wait();
}

std::shared_ptr<SdoCallback> Galvori::sdoRead_nb(unsigned int address, unsigned char node, bool block)
{
    auto cb = std::make_shared<SdoCallback>();
    // The progress function holds only a weak reference, so it does not keep the callback alive;
    // once every owner has released the callback, further progress reports are ignored.
    std::weak_ptr<SdoCallback> weak = cb;
    sdoAction(cb, address, node, block ? SDO_PROTOCOL_BLOCK_UPLOAD : SDO_PROTOCOL_UPLOAD, nullptr, 0,
        [weak](unsigned int done, unsigned int total) {
            if (auto callback = weak.lock()) {
                callback->setProgress(done, total);
            }
        });
    return cb;
}

std::shared_ptr<SdoCallback> Galvori::sdoWrite_nb(unsigned int address, unsigned char node, bool block,
    unsigned char* data, unsigned int len)
{
    auto cb = std::make_shared<SdoCallback>();
    std::weak_ptr<SdoCallback> weak = cb;
    sdoAction(cb, address, node, block ? SDO_PROTOCOL_BLOCK_DOWNLOAD : SDO_PROTOCOL_DOWNLOAD, data, len,
        [weak](unsigned int done, unsigned int total) {
            if (auto callback = weak.lock()) {
                callback->setProgress(done, total);
            }
        });
    // Returned at once; the caller polls it through getSdoCallbackInfo().
    return cb;
}

SdoCallbackInfo Galvori::getSdoCallbackInfo(std::shared_ptr<SdoCallback>& cb)
{
    // Stays default-constructed when cb is empty; otherwise extractIfFinished() decides whether it
    // is filled.
    SdoCallbackInfo info;
    if (cb) {
        cb->extractIfFinished(info);
    }
    return info;
}

// --- the synchronous/asynchronous pattern ---

int Galvori::postAndMaybeWait(const std::function<void(const std::function<void()>&)>& fill,
    const std::function<void()>& done)
{
    if (done) {
        // Asynchronous form: fill runs on the CAN thread and calls the caller's done there; the
        // result says only whether the work was queued (1) or not (0).
        return post([fill, done] { fill(done); }) ? 1 : 0;
    }
    // Shared and copied into the work item: the CAN thread may still be inside the item when
    // the caller, woken, has already returned.
    auto finished = oxio::CondVar::createSharedCondVar();
    // If queuing fails, 0 is returned without waiting, since nothing would ever notify.
    if (!post([fill, finished] { fill([finished] { finished->notify(); }); })) {
        return 0;
    }
    // Blocks until fill has called its completion; a fill that never calls it would block this
    // thread forever.
    finished->wait();
    return 1;
}

// --- node and authorisation information ---

int Galvori::get(CanNodeInfo* out, unsigned int node)
{
    if (out == nullptr) {
        return -1;
    }
    const int result = postAndMaybeWait(
        [this, out, node](const std::function<void()>& done) {
            // A node above 62 leaves *out as it was, while the call still returns 1.
            if (node <= LAST_NODE) {
                *out = *getCanNodeInfo(static_cast<unsigned char>(node));
            }
            done();
        },
        {});
    return result != 0 ? 1 : -1;
}

int Galvori::getNodeInfo(std::vector<std::pair<unsigned char, CanNodeInfo>>* list, const std::function<void()>& done)
{
    if (list == nullptr) {
        return 0;
    }
    // With done the call returns at once and list is written later on the CAN thread, so the
    // vector must stay alive and untouched until done runs.
    return postAndMaybeWait(
        [this, list](const std::function<void()>& finished) {
            // A non-empty list is refreshed in place for the nodes it names, and entries above 62
            // are skipped. An empty list is filled with every node from 0 to 62 whose deviceId is
            // non-zero.
            if (!list->empty()) {
                for (auto& [node, info] : *list) {
                    if (node <= LAST_NODE) {
                        info = *getCanNodeInfo(node);
                    }
                }
            } else {
                for (unsigned int node = 0; node <= LAST_NODE; ++node) {
                    const CanNodeInfo* info = getCanNodeInfo(static_cast<unsigned char>(node));
                    if (info->deviceId != 0) {
                        list->emplace_back(static_cast<unsigned char>(node), *info);
                    }
                }
            }
            finished();
        },
        done);
}

int Galvori::getAuthorisationInfo(berechtigung_struct* out, unsigned int first, unsigned int count)
{
    // first is checked before the subtraction so that LAST_NODE + 1 - first cannot wrap; for first
    // 60, count may be 1 to 3 (nodes 60 to 62), and count 4 is refused.
    if (out == nullptr || count == 0 || first > LAST_NODE || count > LAST_NODE + 1 - first) {
        return 0;
    }
    return postAndMaybeWait(
        [this, out, first, count](const std::function<void()>& done) {
            for (unsigned int i = 0; i < count; ++i) {
                getNodeBerechtigung(&out[i], static_cast<unsigned char>(first + i));
            }
            done();
        },
        {});
}

int Galvori::clearNodeTimeouts()
{
    // Queued without waiting; 1 means only that the work was queued.
    return post([this] { clearCanNodeTimeout(); }) ? 1 : 0;
}

// --- process data and settings ---

int Galvori::setAnalogOutputData(unsigned int n, const IoValue& value)
{
    return post([this, n, value] {
        // Channel numbers above 255 would not fit the unsigned char the PDO layer takes. They are
        // dropped on the CAN thread, after post() has already returned 1.
        if (Pdo_IO* pdo = pdoIo(); pdo != nullptr && n <= 0xFF) {
            pdo->setAnalogOutputData(static_cast<unsigned char>(n), &value);
        }
    }) ? 1 : 0;
}

int Galvori::setDigitalOutputData(unsigned int n, const IoValue& value)
{
    return post([this, n, value] {
        if (Pdo_IO* pdo = pdoIo(); pdo != nullptr && n <= 0xFF) {
            pdo->setDigitalOutputData(static_cast<unsigned char>(n), &value);
        }
    }) ? 1 : 0;
}

namespace {

// Posts the settings to the thread of the stack, where `apply` hands each one to its channel.
template <typename Setting>
int postSettings(Galvori& galvori, const std::vector<std::pair<unsigned char, Setting>>& settings,
    void (Pdo_IO::*apply)(unsigned char, const Setting&))
{
    // settings is captured by value, so the caller's vector may change or go away once this
    // returns; galvori is captured by reference and must outlive the queued work.
    return galvori.post([&galvori, settings, apply] {
        if (Pdo_IO* pdo = galvori.pdoIo()) {
            for (const auto& [n, setting] : settings) {
                (pdo->*apply)(n, setting);
            }
        }
    }) ? 1 : 0;
}

} // namespace

int Galvori::setAnalogInputSettings(const std::vector<std::pair<unsigned char, InputPdoSetting<int>>>& settings)
{
    return postSettings(*this, settings, &Pdo_IO::setAnalogInputSettings);
}

int Galvori::setDigitalInputSettings(const std::vector<std::pair<unsigned char, InputPdoSetting<bool>>>& settings)
{
    return postSettings(*this, settings, &Pdo_IO::setDigitalInputSettings);
}

int Galvori::setAnalogOutputSettings(const std::vector<std::pair<unsigned char, OutputPdoSetting<double>>>& settings)
{
    return postSettings(*this, settings, &Pdo_IO::setAnalogOutputSettings);
}

int Galvori::setDigitalOutputSettings(const std::vector<std::pair<unsigned char, OutputPdoSetting<bool>>>& settings)
{
    return postSettings(*this, settings, &Pdo_IO::setDigitalOutputSettings);
}

// Copies the state of every named channel that exists; the others stay as they are.
template <typename Entry, typename Channel>
int Galvori::copyChannels(std::vector<Entry>* list, Channel* (Pdo_IO::*lookup)(unsigned char),
    const std::function<void()>& done)
{
    if (list == nullptr) {
        return 0;
    }
    // With done, list is written later on the CAN thread and must stay alive until done runs; when
    // there is no Pdo_IO, every entry is left unchanged.
    return postAndMaybeWait(
        [this, list, lookup](const std::function<void()>& finished) {
            if (Pdo_IO* pdo = pdoIo()) {
                for (auto& [n, state] : *list) {
                    if (const Channel* channel = (pdo->*lookup)(n)) {
                        state = *channel;
                    }
                }
            }
            finished();
        },
        done);
}

int Galvori::getAnalogInput(std::vector<std::pair<unsigned char, InputPdo<int>>>* list,
    const std::function<void()>& done)
{
    return copyChannels(list, &Pdo_IO::get_analogInput, done);
}

int Galvori::getDigitalInput(std::vector<std::pair<unsigned char, InputPdo<bool>>>* list,
    const std::function<void()>& done)
{
    return copyChannels(list, &Pdo_IO::get_digitalInput, done);
}

int Galvori::getAnalogOutput(std::vector<std::pair<unsigned char, OutputPdo<double>>>* list,
    const std::function<void()>& done)
{
    return copyChannels(list, &Pdo_IO::get_analogOutput, done);
}

int Galvori::getDigitalOutput(std::vector<std::pair<unsigned char, OutputPdo<bool>>>* list,
    const std::function<void()>& done)
{
    return copyChannels(list, &Pdo_IO::get_digitalOutput, done);
}

int Galvori::getInterfaceSettings(CanSettings& settings)
{
    return postAndMaybeWait(
        [this, &settings](const std::function<void()>& done) {
            // Always synchronous: the closure writes through the caller's reference, which stays
            // valid only because the call waits.
            settings = getCanSettings();
            done();
        },
        {});
}

int Galvori::setInterfaceCanSettings(CanSettings& settings)
{
    // The settings are copied into the closure, so the caller may reuse its object as soon as this
    // returns.
    return post([this, copy = settings] { setCanSettings(copy); }) ? 1 : 0;
}

int Galvori::setServiceLoggingLvl(CanLogSettings& settings, oxcan::IdMapping mapping)
{
    // Settings and mapping are captured by value; the level is applied later on the CAN thread,
    // and 1 means only that the work was queued.
    return post([this, settings, mapping] { setLoggingLvl(settings, mapping); }) ? 1 : 0;
}
