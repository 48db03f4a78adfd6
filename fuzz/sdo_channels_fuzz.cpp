// Feeds random frames (weighted towards the SDO and connection identifiers), ticks, client
// requests and node events into a CanInterface with every SDO service installed. Checks
// that every request ends in exactly one finish and that the CAN lock is free whenever no
// request is open. The sanitizers catch reads and writes outside a buffer. Besides plain
// objects the dictionary holds those of the CAN service that peers write: the controller
// message table (0x57E2/1), the function-data and firmware objects (0x4FF5/x, files in a
// private temporary directory; the log package, which runs a command, is left out).

#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxcan/service/k5_meldungen.h"
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_services.h"
#include "liboxcan/stack/wide_string_ref_obj.h"
#include "liboxio/runtime/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned char OWN = 32;
// Smaller channel buffers than on the device, so that the fuzzer reaches their ends.
constexpr unsigned int CHANNEL_BUFFER = 600;

class FuzzCanInterface : public CanInterface {
public:
    FuzzCanInterface() : CanInterface(nullptr) {}
    int sendCanMsg(can_msg* msg) override
    {
        // Every frame is read whole, so a frame built from bad memory is noticed.
        volatile uint32_t sink = msg->msg_id ^ msg->data_a ^ msg->data_b;
        (void)sink;
        ++sent;
        return 16;
    }
    int driver_setCanBaudRate(CanBusRate) override { return 0; }
    unsigned long sent = 0;
};

class CountingCallback : public ISdoCallback {
public:
    explicit CountingCallback(unsigned long& finishes) : m_finishes(finishes) {}
    void finish(SdoTransferState, unsigned int count, void* data) override
    {
        if (data != nullptr) {
            // The handed-over memory holds at least `count` bytes.
            volatile unsigned char sink = 0;
            for (unsigned int i = 0; i < count; ++i) {
                sink = sink ^ static_cast<unsigned char*>(data)[i];
            }
            std::free(data);
        }
        ++m_finishes;
    }

private:
    unsigned long& m_finishes;
};

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_position >= m_size; }
    uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    uint32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

uint32_t pickIdentifier(Input& in)
{
    uint8_t kind = in.byte();
    uint8_t nodeByte = in.byte();
    // Mostly the own node (responses to the client) and a few client nodes.
    uint32_t node = (nodeByte & 0x80) != 0 ? OWN : (nodeByte & 0x3F);
    switch (kind % 6) {
    case 0:
        return 0x5C0 + node;
    case 1:
        return 0x580 + node;
    case 2:
        return 0x640 + (nodeByte & 0x3F);
    case 3:
        return 0x400 + (nodeByte & 0x3F);
    case 4:
        return 0x700 + (nodeByte & 0x3F);
    default:
        return (static_cast<uint32_t>(kind) << 3 | nodeByte) & 0x7FF;
    }
}

const uint32_t ADDRESSES[] = {0x2000, 0x2003, 0x2100, 0x2200, 0x12280, 0x0, 0x2999, 0x157E2, 0x14FF5, 0x84FF5};

// Where the function-data object leaves what it receives: one directory per process.
const std::string& workDir()
{
    static const std::string dir = [] {
        std::string path = std::filesystem::temp_directory_path().string() + "/ox-sdo-fuzz-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

template <class Feature>
CanCbObj::Function call(Feature& feature, unsigned int (Feature::*member)(char*, unsigned int))
{
    return [&feature, member](char* buffer, unsigned int len) { return (feature.*member)(buffer, len); };
}

void addServiceObjects(CanInterface& can, CanClient* client, FunctiondataK5& data, FirmwareUpdate& firmware)
{
    CanObjectDictionary& dictionary = can.objectDictionary();
    dictionary.addObject(CanObjectDictionary::address(K5Meldungen::INDEX, K5Meldungen::SUBINDEX),
        std::make_unique<K5Meldungen>(can, client));
    auto address = [](unsigned int subindex) { return CanObjectDictionary::address(0x4FF5, subindex); };
    dictionary.addObject(address(1), std::make_unique<CanCbObj>(nullptr, call(data, &FunctiondataK5::canRecvFunctiondata)));
    dictionary.addObject(address(2), std::make_unique<CanCbObj>(call(data, &FunctiondataK5::canReadFilename),
        call(data, &FunctiondataK5::canRecvFilename)));
    dictionary.addObject(address(3), std::make_unique<CanCbObj>(nullptr, call(data, &FunctiondataK5::canRecvLoadOptions)));
    dictionary.addObject(address(4), std::make_unique<CanCbObj>(call(data, &FunctiondataK5::canReadDatInstallStatus), nullptr));
    dictionary.addObject(address(8), std::make_unique<CanCbObj>(nullptr, call(data, &FunctiondataK5::canRecvPwCrc)));
    dictionary.addObject(address(6), std::make_unique<CanCbObj>(nullptr, call(firmware, &FirmwareUpdate::canRecvFirmware)));
    dictionary.addObject(address(7), std::make_unique<CanCbObj>(nullptr, call(firmware, &FirmwareUpdate::canRecvPwCrc)));
}

void runOne(Input& in)
{
    FuzzCanInterface can;
    can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "fuzz", OWN, CAN_BUS_RATE_50K));
    SdoServices sdo = installSdoServices(can, CanServerContainer::DEFAULT_CHANNELS, CHANNEL_BUFFER);

    unsigned char small[16] = {};
    unsigned char three[3] = {1, 2, 3};
    std::string text = "gateway";
    std::vector<unsigned char> big(2000, 0x5A);
    can.objectDictionary().addObject(0x2000, std::make_unique<CanRefObject>(small, sizeof small));
    can.objectDictionary().addObject(0x2003, std::make_unique<CanRefObject>(three, sizeof three));
    can.objectDictionary().addObject(0x2100, std::make_unique<CanCbObj>(
        [&big](char* buffer, unsigned int len) -> unsigned int {
            if (buffer == nullptr) {
                return static_cast<unsigned int>(big.size());
            }
            unsigned int n = len < big.size() ? len : static_cast<unsigned int>(big.size());
            std::memcpy(buffer, big.data(), n);
            return n;
        },
        [&big](char* buffer, unsigned int len) -> unsigned int {
            if (buffer == nullptr) {
                return static_cast<unsigned int>(big.size());
            }
            unsigned int n = len < big.size() ? len : static_cast<unsigned int>(big.size());
            std::memcpy(big.data(), buffer, n);
            return n;
        }));
    can.objectDictionary().addObject(0x12280, std::make_unique<WideStringRefObj>(text, 24));
    FunctiondataK5 functiondata(workDir() + "/can", workDir() + "/eventlog");
    FirmwareUpdate firmware(workDir() + "/can_firmware.bin");
    addServiceObjects(can, sdo.client.get(), functiondata, firmware);
    for (unsigned char node = 1; node <= 12; ++node) {
        can.getCanNodeInfo(node)->remainingTime = 22;
    }

    unsigned long requests = 0;
    unsigned long finishes = 0;
    std::vector<unsigned char> downloadData(255 * 6, 0xC3); // the longest download asked for
    std::vector<unsigned char> uploadBuffer(64);

    while (!in.empty()) {
        uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            can_msg msg(static_cast<unsigned char>(in.byte() % 9), pickIdentifier(in), in.word(), in.word());
            msg.setController(1);
            can.driver_handleRecvCanMsg(msg);
            break;
        }
        case 3: {
            unsigned int count = (op >> 3) == 0 ? 1u : (op >> 3) * 67u;
            for (unsigned int i = 0; i < count; ++i) {
                can.driver_handleMsTimer();
            }
            break;
        }
        case 4: {
            // A well-formed answer of the node the client waits for, so that transfers get going.
            uint8_t server = static_cast<uint8_t>(in.byte() % 13);
            bool released = (op & 0x08) != 0;
            uint32_t value = 0x640u + OWN + (released ? 0x80000000u : 0u);
            can_msg msg(8, 0x400 + server, (0x80u + OWN) | (0x1280u << 8) | (1u << 24), value);
            can.driver_handleRecvCanMsg(msg);
            break;
        }
        case 5: {
            // A client node asks this node for a connection (or lets it go).
            uint8_t client = static_cast<uint8_t>(in.byte() % 64);
            uint32_t index = (op & 0x08) != 0 ? 0x1F01u : 0x1F00u;
            can_msg msg(8, 0x400 + client, (0x80u + OWN) | (index << 8), OWN | (client << 8) | 0x12800000u);
            can.driver_handleRecvCanMsg(msg);
            break;
        }
        case 6: {
            uint8_t how = in.byte();
            auto protocol = static_cast<SdoProtocol>(how % 6);
            uint8_t node = in.byte();
            uint32_t address = ADDRESSES[in.byte() % (sizeof ADDRESSES / sizeof ADDRESSES[0])];
            unsigned int len = in.byte() * 6u;
            unsigned char* data = nullptr;
            if (protocol == SDO_PROTOCOL_DOWNLOAD) {
                data = downloadData.data();
            } else if ((how & 0x40) != 0) {
                data = uploadBuffer.data();
                len = len % (uploadBuffer.size() + 1);
            }
            bool active = sdo.client->requestActive();
            if (!active && !sdo.client->canlock().try_acquire()) {
                std::abort(); // the lock stayed taken after its request ended
            }
            // While a request runs, a second one comes without the lock (it cannot have it).
            ++requests;
            sdo.client->createSdoTransfer(address, static_cast<unsigned char>(node % 66), protocol,
                std::make_shared<CountingCallback>(finishes), data, len, [](unsigned int, unsigned int) {});
            break;
        }
        default: {
            uint8_t what = in.byte();
            if ((what & 0x80) != 0) {
                // Random bytes straight into a service object, as a completed download
                // would bring them, and a read of it.
                const uint32_t targets[] = {0x157E2, 0x14FF5, 0x24FF5, 0x34FF5, 0x44FF5, 0x64FF5, 0x74FF5, 0x84FF5};
                ICanObject* object = can.objectDictionary().getObject(targets[what % 8]);
                unsigned int len = in.byte() % 120;
                std::vector<unsigned char> bytes(len);
                for (unsigned char& b : bytes) {
                    b = in.byte();
                }
                if ((what & 0x40) != 0 && len > 0) {
                    bytes[0] = 99; // the message record's marker
                }
                if (object != nullptr) {
                    const unsigned int most = object->getObjectMemSize();
                    if (len <= most) {
                        object->write(bytes.data(), len);
                    }
                    unsigned char out[128];
                    if (object->getObjectDataSize() <= sizeof out) {
                        object->read(out, sizeof out);
                    }
                }
                break;
            }
            if ((what & 3) == 0) {
                can.nodeBootUpEvent(in.byte() % 64);
            } else if ((what & 3) == 1) {
                can.nodeTimeoutEvent(in.byte() % 64);
            } else if ((what & 3) == 2) {
                can.setLoggingLvl(static_cast<CanLogSettings>(in.byte() << 8 | in.byte()), oxcan::ID_MAPPING_ALL);
            } else {
                can.getCanNodeInfo(in.byte() % 63)->remainingTime = in.byte() & 1 ? 22 : 0;
            }
            break;
        }
        }
        if (!sdo.client->requestActive()) {
            if (finishes != requests) {
                std::abort(); // a request ended without (or with more than one) finish
            }
            if (!sdo.client->canlock().try_acquire()) {
                std::abort(); // the lock stayed taken after its request ended
            }
            sdo.client->canlock().release();
        }
    }
    // Closing the interface ends an open request too.
    sdo = SdoServices{};
    // The message objects' actions go with the dictionary; the features' objects go first.
    can.objectDictionary().removeObject(CanObjectDictionary::address(K5Meldungen::INDEX, K5Meldungen::SUBINDEX));
    for (unsigned int subindex = 1; subindex <= 8; ++subindex) {
        can.objectDictionary().removeObject(CanObjectDictionary::address(0x4FF5, subindex));
    }
    can.delServices();
    if (finishes != requests) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        oxio::Log::setLogNone();
        return true;
    }();
    (void)quiet;
    Input in(data, size);
    runOne(in);
    return 0;
}
