#pragma once

#include <sdbus-c++/IProxy.h>

#include <memory>
#include <string>

class UpdateManager;

// The daemon's client of the RAUC installer. The proxy has a bus connection and a signal
// thread of its own: "Completed" is handled on that thread.
class DBusInterface {
public:
    DBusInterface() = default;
    virtual ~DBusInterface();
    DBusInterface(const DBusInterface&) = delete;
    DBusInterface& operator=(const DBusInterface&) = delete;

    // Starts the installation; the outcome arrives with "Completed". Throws sdbus::Error
    // when the installer refuses the call.
    virtual void installBundle(std::string location);
    // The installer's "LastError". Throws sdbus::Error.
    virtual std::string getLastError();
    // "bundle.version" of the booted root file system slot; "" when there is none or the
    // installer cannot be asked (logged).
    virtual std::string getCurrentVersion();
    // True when a non-empty compatible string was obtained; fields found before a failure
    // are kept.
    virtual bool inspectBundle(std::string location, std::string& version, std::string& compatible);

    // Creates the proxy on a system-bus connection of its own, forwards "Completed" to
    // `updateManager` and logs the running version. False when no proxy can be created.
    // `updateManager` must outlive this object.
    bool connect(UpdateManager* updateManager);
    // Whether the installer accepts `path` as a bundle.
    bool isBundle(std::string path);
    // The same; when it does not, `refusal` holds the installer's own reason.
    bool isBundle(std::string path, std::string& refusal);

private:
    std::unique_ptr<sdbus::IProxy> m_proxy;
};
