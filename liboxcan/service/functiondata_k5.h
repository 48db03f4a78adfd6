#pragma once

#include "liboxcan/service/feature.h"
#include "liboxio/mqtt/mqtt_subscription.h"

#include <cstdint>
#include <memory>
#include <string>

// Function data over CAN (the RVK gateway): a device on the bus writes a function-data
// file (.dat) into object 0x4FF5/1 and the trigger word into 0x4FF5/8; the file is handed
// to the function-data daemon on "functiondata/dat/load/file" and the outcome is read back
// through 0x4FF5/4. Reading 0x4FF5/1 delivers a zip of the gateway's event logs, 0x4FF5/2
// its file name. File name and load options written by the peer are accepted and dropped.
//
// The files live below "/tmp/can/" (OX_CAN_TMP_PATH or the constructor), the event logs
// below "/media/sd0/eventlog/" (OX_EVENTLOG_PATH or the constructor). The package
// commands are fixed at construction; nothing a peer writes reaches a command or a path.
class FunctiondataK5 : public Feature {
public:
    static constexpr unsigned int INDEX = 0x4FF5;
    static constexpr const char* DEFAULT_TMP_DIR = "/tmp/can/";
    static constexpr const char* DEFAULT_EVENTLOG_DIR = "/media/sd0/eventlog/";
    static constexpr const char* ENV_TMP_DIR = "OX_CAN_TMP_PATH";
    static constexpr const char* ENV_EVENTLOG_DIR = "OX_EVENTLOG_PATH";
    static constexpr unsigned int APPLY_TIMEOUT_S = 5;

    // Install status values read through subindex 4.
    static constexpr int32_t STATUS_APPLIED = 0;
    static constexpr int32_t STATUS_INVALID_DATA = 2;
    static constexpr int32_t STATUS_INVALID_VERSION = 4;
    static constexpr int32_t STATUS_INVALID_DEVICE = 5;
    static constexpr int32_t STATUS_APPLYING = 8;
    static constexpr int32_t STATUS_FAILED = 12;

    // Empty arguments take the environment or the defaults.
    explicit FunctiondataK5(std::string tmpDir = {}, std::string eventlogDir = {});
    ~FunctiondataK5() override;

    bool setup(MqttCb& binding) override;

    unsigned int canReadFunctiondataPkg(char* buffer, unsigned int size);
    unsigned int canRecvFunctiondata(char* buffer, unsigned int size);
    unsigned int canReadFilename(char* buffer, unsigned int size);
    unsigned int canRecvFilename(char* buffer, unsigned int size);
    unsigned int canRecvLoadOptions(char* buffer, unsigned int size);
    unsigned int canReadDatInstallStatus(char* buffer, unsigned int size);
    unsigned int canRecvPwCrc(char* buffer, unsigned int size);

    unsigned int generateFunctiondata();
    bool writeRecvFunctiondataToTmp(const char* data, unsigned int size);
    void startFunctiondataLoadFile();
    void reqRspApplyFunctiondataCb(bool timedOut, const char* topic, const char* payload, unsigned int len);

    int32_t installStatus() const { return m_installStatus; }
    bool applyPending() const { return static_cast<bool>(m_pending); }
    const MqttReqRespCb* pendingRequest() const { return m_pending.get(); }
    const std::string& datFile() const { return m_datFile; }
    const std::string& packageFile() const { return m_zipFile; }
    const std::string& filename() const { return m_filename; }
    const std::string& fullCommand() const { return m_fullCommand; }
    const std::string& reducedCommand() const { return m_reducedCommand; }

    unsigned int maxFunctiondataSize() const { return m_maxFunctiondataSize; }
    unsigned int maxPackageSize() const { return m_maxPackageSize; }
    // A smaller package limit (the reduced extract is then produced sooner).
    void setMaxPackageSize(unsigned int size);

private:
    void buildCommands();

    MqttCb* m_binding = nullptr;
    // Before the first apply request nothing has been applied through this object: the
    // status reads as "failed" rather than as a success nobody reported.
    int32_t m_installStatus = STATUS_FAILED;
    std::unique_ptr<MqttReqRespCb> m_pending;
    unsigned int m_maxFunctiondataSize = 0x1000000;
    unsigned int m_maxPackageSize = 250000;
    std::string m_tmpDir;
    std::string m_eventlogDir;
    std::string m_datFile;
    std::string m_zipFile;
    std::string m_filename;
    std::string m_fullCommand;
    std::string m_reducedCommand;
};
