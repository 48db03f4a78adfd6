/*
 * Serves a log package and takes in function data through callback objects in the CAN object
 * dictionary. Reading the package object runs shell commands that tail the system and user logs
 * into the temporary directory and zip them. If the archive is over m_maxPackageSize, it retries
 * with smaller tails, then copies the zip into the reader's buffer and deletes the temporary
 * files. Writing function data stores it in a .dat file. Writing the trigger object sends an MQTT
 * request-response, and the reply or its time-out sets the install status that a peer reads back.
 * While m_pending holds a request, further data and triggers are refused.
 */
#include "liboxcan/service/functiondata_k5.h"

#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/service/tmp_file_writer.h"
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/device/device_code.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/spawn_attributes.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using oxio::Log;

namespace {

// A path as one shell word: unchanged when it holds only harmless characters, else quoted.
std::string shellWord(const std::string& path)
{
    // An empty path is never plain, so it becomes '' rather than vanishing from the command line.
    bool plain = !path.empty();
    for (char c : path) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) {
            plain = false;
        }
    }
    if (plain) {
        return path;
    }
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') {
            // This closes the quote, adds an escaped quote and reopens it: /tmp/it's becomes
            // '/tmp/it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs one of the fixed package commands with the system shell; its exit status.
int runShell(const std::string& command)
{
    const int status = oxio::runShellCommand(command.c_str());
    // A negative status or a command ended by a signal both give -1, which cannot collide with an
    // exit code 0..255.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlinks its path when it goes out of scope, on every return path; the result of unlink is
// ignored, so a missing file is harmless.
struct FileRemover {
    std::string path;
    ~FileRemover() { ::unlink(path.c_str()); }
};

} // namespace

// Both directories end in a slash after withSlash, so the file names below can simply be appended.
FunctiondataK5::FunctiondataK5(std::string tmpDir, std::string eventlogDir)
    : m_tmpDir(oxcan::tmpfile::withSlash(
          tmpDir.empty() ? oxcan::tmpfile::fromEnv(ENV_TMP_DIR, DEFAULT_TMP_DIR) : std::move(tmpDir))),
      m_eventlogDir(oxcan::tmpfile::withSlash(eventlogDir.empty()
              ? oxcan::tmpfile::fromEnv(ENV_EVENTLOG_DIR, DEFAULT_EVENTLOG_DIR)
              : std::move(eventlogDir)))
{
    m_datFile = m_tmpDir + "functiondata.dat";
    m_zipFile = m_tmpDir + "functiondata.zip";
    // The package name is the running system's device code string followed by "_log.zip".
    m_filename = oxio::deviceCodeToString(oxio::deviceCodeObtainCurrentSystemId()) + "_log.zip";
    // The commands are built once here and rebuilt by setMaxPackageSize, because the reduced
    // command embeds that limit.
    buildCommands();
}

FunctiondataK5::~FunctiondataK5() = default;

void FunctiondataK5::setMaxPackageSize(unsigned int size)
{
    m_maxPackageSize = size;
    buildCommands();
}

void FunctiondataK5::buildCommands()
{
    // Built from the configured directories only, once; the quirks of the spacing are the
    // commands' long-standing form.
    std::string dirNoSlash = m_tmpDir.size() > 1 ? m_tmpDir.substr(0, m_tmpDir.size() - 1) : m_tmpDir;
    const std::string systemLog = shellWord(m_eventlogDir + "system.log");
    const std::string userLog = shellWord(m_eventlogDir + "user.log");
    const std::string zip = shellWord(m_zipFile);
    // The full command tails fixed amounts: the last 750000 bytes of system.log and the last
    // 250000 of user.log.
    m_fullCommand = "cd " + shellWord(m_tmpDir) + "\ntail -c 750000 " + systemLog + " > system.log\ntail -c 250000 " +
        userLog + " >  user.log \nzip " + zip + " system.log user.log\n";
    // The reduced tails are two thirds and one third of the limit, truncated; with a limit of
    // 90000 they are 59940 and 29970 bytes.
    m_reducedCommand = "cd " + shellWord(dirNoSlash) + "\ntail -c " +
        std::to_string(static_cast<unsigned>(m_maxPackageSize * 0.666)) + " " + systemLog +
        " > system.log\ntail -c " + std::to_string(static_cast<unsigned>(m_maxPackageSize * 0.333)) + " " + userLog +
        " > user.log\nzip " + zip + " system.log user.log\n";
}

bool FunctiondataK5::setup(MqttCb& binding)
{
    m_binding = &binding;
    CanInterface* core = binding.canIf();
    if (core == nullptr) {
        return true; // no dictionary to serve the objects from
    }
    // Wraps a member-function pointer into the dictionary's callback type, bound to this.
    auto member = [this](unsigned int (FunctiondataK5::*fn)(char*, unsigned int)) -> CanCbObj::Function {
        return [this, fn](char* buffer, unsigned int size) { return (this->*fn)(buffer, size); };
    };
    CanObjectDictionary& dictionary = core->objectDictionary();
    // Object 1 is read for the package and written for data. Object 2 is read and written for the
    // filename. Object 3 is write-only, object 4 is read-only status, and object 8 is the
    // write-only trigger.
    dictionary.addObject(CanObjectDictionary::address(INDEX, 1),
        std::make_unique<CanCbObj>(member(&FunctiondataK5::canReadFunctiondataPkg),
            member(&FunctiondataK5::canRecvFunctiondata)));
    dictionary.addObject(CanObjectDictionary::address(INDEX, 2),
        std::make_unique<CanCbObj>(member(&FunctiondataK5::canReadFilename), member(&FunctiondataK5::canRecvFilename)));
    dictionary.addObject(CanObjectDictionary::address(INDEX, 3),
        std::make_unique<CanCbObj>(nullptr, member(&FunctiondataK5::canRecvLoadOptions)));
    dictionary.addObject(CanObjectDictionary::address(INDEX, 4),
        std::make_unique<CanCbObj>(member(&FunctiondataK5::canReadDatInstallStatus), nullptr));
    dictionary.addObject(CanObjectDictionary::address(INDEX, 8),
        std::make_unique<CanCbObj>(nullptr, member(&FunctiondataK5::canRecvPwCrc)));
    return true;
}

unsigned int FunctiondataK5::canReadFilename(char* buffer, unsigned int size)
{
    const auto length = static_cast<unsigned int>(m_filename.size());
    // A null buffer reports the length without the terminator, while a real read copies and
    // returns it with the NUL: 12 then 13 for a 12-character name.
    if (buffer == nullptr) {
        return length;
    }
    if (size < length + 1) {
        return 0;
    }
    std::memcpy(buffer, m_filename.c_str(), length + 1);
    return length + 1;
}

unsigned int FunctiondataK5::canReadFunctiondataPkg(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        // The size query gives 0, so no package is generated until a real read arrives.
        return 0;
    }
    // Declared first, so the zip is deleted after the copy and on every failure return.
    FileRemover remover{m_zipFile};
    const auto start = std::chrono::steady_clock::now();
    const unsigned int packageSize = generateFunctiondata();
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A slow generation is only logged; the package is still served.
    if (took > 2000) {
        Log::printOxSystemLog(4, "warning generating functiondata-pkg took %lli ms\n", took);
    }
    // A package larger than the reader's buffer is refused entirely rather than truncated.
    if (packageSize > size) {
        Log::printOxSystemLog(3, "error functiondata-pkg size is %u bigger than buffer size %u\n", packageSize, size);
        return 0;
    }
    FILE* file = std::fopen(m_zipFile.c_str(), "rb");
    if (file == nullptr) {
        Log::printOxSystemLog(3, "error functiondata-pkg file not found\n");
        return 0;
    }
    const size_t read = std::fread(buffer, 1, packageSize, file);
    std::fclose(file);
    // A zero-size package ends up here too. A short read returns what was read when that is below
    // size: a 5000-byte package read as 3000 into an 8000-byte buffer returns 3000.
    if (read != packageSize || packageSize == 0) {
        Log::printOxSystemLog(3, "error functiondata-pkg partial read from file\n");
        return read < size ? static_cast<unsigned int>(read) : 0;
    }
    return packageSize;
}

unsigned int FunctiondataK5::generateFunctiondata()
{
    // Creating the private directory can fail before any shell runs; it is logged with the
    // compress message.
    if (!oxcan::tmpfile::ensurePrivateDir(m_tmpDir)) {
        Log::printOxSystemLog(3, "error functiondata-pkg failed to compress logs\n");
        return 0;
    }
    // These removers delete the extracted log copies on return; the zip is left for the caller's
    // remover.
    FileRemover systemExtract{m_tmpDir + "system.log"};
    FileRemover userExtract{m_tmpDir + "user.log"};
    // zip adds to an archive it finds: start from none.
    ::unlink(m_zipFile.c_str());
    // A non-zero exit, or -1 from runShell, aborts with 0.
    if (runShell(m_fullCommand) != 0) {
        Log::printOxSystemLog(3, "error functiondata-pkg failed to compress logs\n");
        return 0;
    }
    struct stat info {};
    bool haveSize = ::stat(m_zipFile.c_str(), &info) == 0;
    // A zip that is missing after a successful run also triggers the reduced retry, and the
    // warning then prints 0 as its size.
    if (!haveSize || static_cast<unsigned long>(info.st_size) > m_maxPackageSize) {
        Log::printOxSystemLog(4, "warning functiondata-pkg to big %lu, using smaller dataset\n",
            haveSize ? static_cast<unsigned long>(info.st_size) : 0UL);
        ::unlink(m_zipFile.c_str());
        if (runShell(m_reducedCommand) != 0) {
            Log::printOxSystemLog(3, "error functiondata-pkg failed to compress min logs\n");
            return 0;
        }
        // The reduced result is not compared to the limit; its size is returned as it is, and the
        // caller checks it against the buffer.
        if (::stat(m_zipFile.c_str(), &info) != 0) {
            return 0;
        }
    }
    return static_cast<unsigned int>(info.st_size);
}

unsigned int FunctiondataK5::canRecvFunctiondata(char* buffer, unsigned int size)
{
    // This check precedes the size query, so while a request is in flight even a null-buffer query
    // returns 0.
    if (m_pending) {
        Log::printOxSystemLog(4, "functiondata: applying functiondata already in progress, skipping req!\n");
        return 0;
    }
    if (buffer == nullptr) {
        return m_maxFunctiondataSize;
    }
    if (size > m_maxFunctiondataSize) {
        return 0;
    }
    Log::printOxSystemLog(7, "functiondata: received functiondata with size: %u\n", size);
    // This replaces any earlier .dat file; the next trigger names that file in its request.
    if (!writeRecvFunctiondataToTmp(buffer, size)) {
        Log::printOxSystemLog(3, "error functiondata-upload: failed to write file\n");
        return 0;
    }
    return size;
}

bool FunctiondataK5::writeRecvFunctiondataToTmp(const char* data, unsigned int size)
{
    // The write is skipped when the directory cannot be ensured.
    return oxcan::tmpfile::ensurePrivateDir(m_tmpDir) && oxcan::tmpfile::writeReplacing(m_datFile, data, size);
}

unsigned int FunctiondataK5::canRecvFilename(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        // Capacity of 255 bytes for the filename write.
        return 255;
    }
    // The name is not used: nothing the peer writes here names a file of the gateway.
    Log::printOxSystemLog(7, "functiondata: received filename with size: %u\n", size);
    return size;
}

unsigned int FunctiondataK5::canRecvLoadOptions(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        // The load options are only logged and acknowledged; their content is not used.
        return 255;
    }
    Log::printOxSystemLog(7, "functiondata: received load options with size: %u\n", size);
    return size;
}

unsigned int FunctiondataK5::canReadDatInstallStatus(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        return 4;
    }
    if (size < 4) {
        return 0;
    }
    Log::printOxSystemLog(7, "functiondata: reading dat install status\n");
    // Copies 4 bytes of m_installStatus in host byte order.
    std::memcpy(buffer, &m_installStatus, 4);
    return 4;
}

unsigned int FunctiondataK5::canRecvPwCrc(char* buffer, unsigned int size)
{
    if (m_pending) {
        Log::printOxSystemLog(4, "functiondata: applying functiondata already in progress, skipping req!\n");
        return 0;
    }
    if (buffer == nullptr) {
        return 4;
    }
    Log::printOxSystemLog(7, "functiondata: received pw crc with size: %u\n", size);
    // The request carries the .dat path rather than its content; nothing here checks that data was
    // received first.
    startFunctiondataLoadFile();
    if (!m_pending) {
        // The request never went out: say so instead of "applying" for ever.
        m_installStatus = STATUS_FAILED;
        return 0;
    }
    // APPLYING is set only once the request handle exists, and the reply callback later replaces
    // it.
    m_installStatus = STATUS_APPLYING;
    return size;
}

void FunctiondataK5::startFunctiondataLoadFile()
{
    std::string request;
    // Returning here leaves m_pending empty, which canRecvPwCrc turns into STATUS_FAILED.
    if (m_binding == nullptr || !MarshallerFunctiondata::serializeDatLoadFile(m_datFile, request)) {
        return;
    }
    // m_pending stays non-null from here until the reply or time-out callback moves it out, which
    // reopens the data and trigger objects.
    m_pending = m_binding->mqtt()->reqRsp(MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_LOAD_FILE,
        [this](bool timedOut, const char* topic, const char* payload, unsigned int len) {
            reqRspApplyFunctiondataCb(timedOut, topic, payload, len);
        },
        request.data(), static_cast<unsigned int>(request.size()), 0, APPLY_TIMEOUT_S);
}

void FunctiondataK5::reqRspApplyFunctiondataCb(bool timedOut, const char*, const char* payload, unsigned int len)
{
    // The request handle owns this callback: keep it until the call has returned.
    std::unique_ptr<MqttReqRespCb> finished = std::move(m_pending);
    ::unlink(m_datFile.c_str());
    if (timedOut) {
        Log::printOxSystemLog(3, "functiondata: error timeout in response in apply functiondata cb\n");
        m_installStatus = STATUS_FAILED;
        return;
    }
    // Starts at ERROR, so a value the parse leaves unset still maps to STATUS_FAILED.
    DatFileLoadStatus status = DatFileLoadStatus::ERROR;
    if (!MarshallerFunctiondata::parseDatLoadStatus(payload, len, status)) {
        Log::printOxSystemLog(3, "functiondata: error validating data in response in apply functiondata cb\n");
        m_installStatus = STATUS_FAILED;
        return;
    }
    Log::printOxSystemLog(7, "functiondata: apply functiondata cb recvd status %i\n", static_cast<int>(status));
    // Each load status maps to its own install status; ERROR and any other value fall to
    // STATUS_FAILED.
    switch (status) {
    case DatFileLoadStatus::OK:
        m_installStatus = STATUS_APPLIED;
        break;
    case DatFileLoadStatus::INVALID_DATA:
        m_installStatus = STATUS_INVALID_DATA;
        break;
    case DatFileLoadStatus::INVALID_VERSION:
        m_installStatus = STATUS_INVALID_VERSION;
        break;
    case DatFileLoadStatus::INVALID_DEVICE:
        m_installStatus = STATUS_INVALID_DEVICE;
        break;
    default:
        m_installStatus = STATUS_FAILED;
        break;
    }
}
