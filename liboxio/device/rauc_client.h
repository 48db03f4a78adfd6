#pragma once

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>

#include <memory>
#include <string>

namespace oxio {

// What RAUC says about a bundle.
struct RaucBundleInfo {
    std::string version;
    std::string compatible;
};

enum class RaucInspectResult {
    Ok,
    DBusError,      // the call failed: no bundle, no installer, no bus
    NoUpdateEntry,  // the answer lacks an "update" dictionary with both strings
};

// Inspects a bundle through an existing RAUC proxy. Installers that predate "InspectBundle"
// answer it with UnknownMethod; then their "Info" method gives the same two strings. Fields
// found before a failure are left in `info`. On DBusError, `error` (when given) receives
// the installer's own text of the refusal as it came (RAUC 1.8's "Info" says no more than
// "rauc info error"; the cause is in its own log). Never throws.
RaucInspectResult raucInspectBundle(sdbus::IProxy& proxy, const std::string& location, RaucBundleInfo& info,
    std::string* error = nullptr);

// The small RAUC client of the file inspection: a proxy of the installer on a given
// system-bus connection or on one of its own. Only synchronous calls; no signals.
class RaucClient {
public:
    // Connects at once; usable() tells whether that worked. A given connection must
    // outlive the client.
    explicit RaucClient(sdbus::IConnection* connection = nullptr);
    ~RaucClient();
    RaucClient(const RaucClient&) = delete;
    RaucClient& operator=(const RaucClient&) = delete;

    bool usable() const { return static_cast<bool>(m_proxy); }
    RaucInspectResult inspectBundle(const std::string& location, RaucBundleInfo& info);

private:
    std::unique_ptr<sdbus::IConnection> m_ownConnection;
    std::unique_ptr<sdbus::IProxy> m_proxy;
};

} // namespace oxio
