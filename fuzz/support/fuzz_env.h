#pragma once

// Process set-up shared by the fuzz targets: schemas from the source tree, no log output,
// no system bus, and every file the code under test writes in one private directory.

#include "liboxio/runtime/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace oxfuzz {

// The private directory of this process ("ox-fuzz-<pid>"), created on first use: in memory
// when /dev/shm exists, so that the daemons' fsync calls cost nothing.
inline const std::string& workDir()
{
    static const std::string dir = [] {
        std::error_code error;
        const std::string base =
            std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string path = base + "/ox-fuzz-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// Removes what the CAN service wrote into the private directory (downloads in progress,
// the received firmware, the event log), so that an input does not find the files of the
// inputs before it.
inline void clearCanServiceFiles()
{
    std::error_code error;
    std::filesystem::remove_all(workDir() + "/can", error);
    std::filesystem::remove_all(workDir() + "/eventlog", error);
    std::filesystem::remove(workDir() + "/can_firmware.bin", error);
}

inline void quietEnvironment()
{
    setenv("OX_JSON_SCHEMA_PATH", OX_FUZZ_SCHEMA_DIR, 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz-bus", 1);
    setenv("OX_CONFIG_PATH", (workDir() + "/config/").c_str(), 1);
    setenv("OX_CAN_TMP_PATH", (workDir() + "/can/").c_str(), 1);
    setenv("OX_EVENTLOG_PATH", (workDir() + "/eventlog/").c_str(), 1);
    setenv("OX_CAN_FIRMWARE_FILE", (workDir() + "/can_firmware.bin").c_str(), 1);
    setenv("OX_SD_FIRMWARE_FILE", (workDir() + "/sd/firmware.bin").c_str(), 1);
    oxio::Log::setLogNone();
}

// What an input made the code under test send (MQTT messages, CAN frames), folded into one
// number; kept only when OX_FUZZ_DIGEST is set, so that one can see whether every input
// really starts from the same state:
//   OX_FUZZ_DIGEST=print   prints it after every input;
//   OX_FUZZ_DIGEST=repeat  runs every input twice and aborts when the second run sends
//                          anything else than the first.
// e.g. OX_FUZZ_DIGEST=repeat build-fuzz/fuzz/mqttcb_fuzz fuzz/corpus/mqttcb/* runs every
// saved input twice, each after all the ones before it, in one process.
class Digest {
public:
    static Digest& instance()
    {
        static Digest digest;
        return digest;
    }
    bool enabled() const { return m_mode != Mode::Off; }
    void add(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            m_hash = (m_hash ^ bytes[i]) * PRIME;
        }
        m_hash = (m_hash ^ 0x1ff) * PRIME; // the end of one item
        ++m_items;
    }

    // Runs one input (twice when asked to) and reports what it sent.
    template <class Run>
    void run(Run&& runInput)
    {
        runInput();
        if (m_mode == Mode::Off) {
            return;
        }
        const uint64_t hash = m_hash;
        const unsigned long items = m_items;
        restart();
        if (m_mode == Mode::Repeat) {
            runInput();
            if (m_hash != hash || m_items != items) {
                std::fprintf(stderr, "ox-fuzz-digest: the second run of this input sent %lu items (%016llx), the first %lu (%016llx)\n",
                    m_items, static_cast<unsigned long long>(m_hash), items, static_cast<unsigned long long>(hash));
                std::abort();
            }
            restart();
        }
        std::fprintf(stderr, "ox-fuzz-digest %lu %016llx\n", items, static_cast<unsigned long long>(hash));
    }

private:
    enum class Mode { Off, Print, Repeat };
    static constexpr uint64_t OFFSET = 0xcbf29ce484222325ull;
    static constexpr uint64_t PRIME = 0x100000001b3ull;
    Digest()
    {
        const char* mode = std::getenv("OX_FUZZ_DIGEST");
        m_mode = mode == nullptr ? Mode::Off : std::string(mode) == "repeat" ? Mode::Repeat : Mode::Print;
    }
    void restart()
    {
        m_hash = OFFSET;
        m_items = 0;
    }
    Mode m_mode = Mode::Off;
    uint64_t m_hash = OFFSET;
    unsigned long m_items = 0;
};

} // namespace oxfuzz
