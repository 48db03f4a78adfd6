/*
 * Serves an installer object at "/" under the name de.pengutronix.rauc on the system bus and
 * answers from values the test sets. start() registers three methods, one property and one signal,
 * then runs the connection's event loop on a thread of its own. Handlers therefore run on that
 * thread while the setters and getters run on the test thread, and m_mutex guards every field they
 * share. InstallBundle either fails with the configured error or records the source and, when
 * auto-complete is set, emits Completed from inside the call.
 */
#include "support/rauc_standin.h"

namespace oxtest {

namespace {

constexpr const char* INTERFACE = "de.pengutronix.rauc.Installer";

} // namespace

RaucStandIn::RaucStandIn() = default;

// Leaving the event loop first means no handler runs while members are destroyed; the object goes
// before the connection it is registered on.
RaucStandIn::~RaucStandIn()
{
    if (m_connection) {
        m_connection->leaveEventLoop();
    }
    m_object.reset();
    m_connection.reset();
}

void RaucStandIn::start()
{
    // Takes the well-known name when the connection is created, so DBUS_SYSTEM_BUS_ADDRESS must
    // already point at the intended bus.
    m_connection = sdbus::createSystemBusConnection("de.pengutronix.rauc");
    m_object = sdbus::createObject(*m_connection, "/");
    m_object->registerMethod("InstallBundle")
        .onInterface(INTERFACE)
        .withInputParamNames("source", "args")
        .implementedAs([this](const std::string& source, const Dictionary&) {
            // The values are copied under the lock so that complete(), which locks m_mutex itself,
            // runs after the lock is released; std::mutex is not recursive.
            std::optional<int> autoResult;
            std::string autoError;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_installError.empty()) {
                    // The refusal comes before the source is recorded, so installCalls() lists
                    // only accepted calls; the caller receives a D-Bus error with this name.
                    throw sdbus::Error(m_installError, "refused by the stand-in");
                }
                m_installCalls.push_back(source);
                autoResult = m_autoResult;
                autoError = m_autoError;
            }
            // The handler has not returned yet, so Completed goes out before the InstallBundle
            // reply.
            if (autoResult) {
                complete(*autoResult, autoError);
            }
        });
    m_object->registerMethod("InspectBundle")
        .onInterface(INTERFACE)
        .withInputParamNames("source", "args")
        .withOutputParamNames("info")
        .implementedAs([this](const std::string& source, const Dictionary&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The source is recorded even when the call then fails.
            m_inspectCalls.push_back(source);
            if (!m_inspectResult) {
                throw sdbus::Error("de.pengutronix.rauc.Error.Failed", "not a bundle");
            }
            return *m_inspectResult;
        });
    m_object->registerMethod("GetSlotStatus")
        .onInterface(INTERFACE)
        .withOutputParamNames("slot_status_array")
        .implementedAs([this]() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_slots;
        });
    m_object->registerProperty("LastError").onInterface(INTERFACE).withGetter([this]() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastError;
    });
    // One int32 "result" argument, matching what complete() emits.
    m_object->registerSignal("Completed").onInterface(INTERFACE).withParameters<int32_t>("result");
    m_object->finishRegistration();
    m_connection->enterEventLoopAsync();
}

void RaucStandIn::setInspectResult(std::optional<Dictionary> result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inspectResult = std::move(result);
}

// For example, ("2.0", "pyr") gives {"update": variant of {"version": "2.0", "compatible":
// "pyr"}}.
RaucStandIn::Dictionary RaucStandIn::inspectResult(const std::string& version, const std::string& compatible)
{
    Dictionary update{{"version", sdbus::Variant(version)}, {"compatible", sdbus::Variant(compatible)}};
    return Dictionary{{"update", sdbus::Variant(update)}};
}

void RaucStandIn::setSlots(std::vector<Slot> slots)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots = std::move(slots);
}

// Every slot reports boot name A; an empty bundleVersion leaves out the "bundle.version" key
// entirely.
RaucStandIn::Slot RaucStandIn::slot(const std::string& name, const std::string& state, const std::string& bundleVersion)
{
    Dictionary status{{"state", sdbus::Variant(state)}, {"bootname", sdbus::Variant(std::string("A"))}};
    if (!bundleVersion.empty()) {
        status.emplace("bundle.version", sdbus::Variant(bundleVersion));
    }
    return Slot{name, status};
}

void RaucStandIn::setInstallError(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installError = name;
}

// A result of nullopt turns auto-complete off; the values are read again at each InstallBundle
// call.
void RaucStandIn::setAutoComplete(std::optional<int> result, const std::string& lastError)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoResult = result;
    m_autoError = lastError;
}

// LastError is updated before the signal, so a client that reads it on Completed sees the new
// text; may be called from the test thread or from the InstallBundle handler.
void RaucStandIn::complete(int result, const std::string& lastError)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastError = lastError;
    }
    m_object->emitSignal("Completed").onInterface(INTERFACE).withArguments(static_cast<int32_t>(result));
}

std::vector<std::string> RaucStandIn::installCalls() const
{
    // Returns a copy under the lock, since the handler thread may append meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installCalls;
}

std::vector<std::string> RaucStandIn::inspectCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inspectCalls;
}

} // namespace oxtest
