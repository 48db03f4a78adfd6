#pragma once

#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>

namespace oxtest {

// A private mosquitto broker for tests: listens on 127.0.0.1 on a free port, requires a
// login (user "ox-intern" with a random password, password file made by
// mosquitto_passwd), keeps nothing on disk. restart() comes back on the same port.
// The credentials file for the client (oxio::MqttInternCredentials format) is written
// too; ScopedEnv points OX_MQTT_INTERN_CREDENTIALS at it.
class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts and waits until the port accepts connections; false (with the reason in
    // error()) when the broker cannot be started. The broker ends with the thread that
    // started it (parent-death signal), so start it from one that outlives its use.
    bool start();
    // SIGTERM and wait for the process.
    void stop();
    // SIGKILL and wait: the broker ends without a word to its clients (no last wills,
    // nothing saved).
    void crash();
    bool restart();
    // SIGSTOP / SIGCONT: a broker that reads nothing for a while.
    void pause();
    void resume();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Appends a line to the broker's configuration; effective from the next start.
    void addConfig(const std::string& line) { m_extraConfig += line + "\n"; }

    int port() const { return m_port; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    std::string passwordFile() const { return m_dir.file("passwd"); }
    std::string credentialsFile() const { return m_dir.file("mqtt-intern.conf"); }
    std::string configFile() const { return m_dir.file("mosquitto.conf"); }
    const std::string& dir() const { return m_dir.path(); }
    // The broker's own log.
    std::string logText() const;
    const std::string& error() const { return m_error; }

    // Sets OX_MQTT_INTERN_CREDENTIALS for its lifetime (restores the previous value).
    class ScopedEnv {
    public:
        explicit ScopedEnv(const std::string& credentialsFile);
        ~ScopedEnv();
        ScopedEnv(const ScopedEnv&) = delete;
        ScopedEnv& operator=(const ScopedEnv&) = delete;

    private:
        bool m_hadValue = false;
        std::string m_oldValue;
    };

private:
    bool prepare();
    bool waitUntilListening();

    TempDir m_dir;
    std::string m_user = "ox-intern";
    std::string m_password;
    std::string m_error;
    std::string m_extraConfig;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_prepared = false;
};

} // namespace oxtest
