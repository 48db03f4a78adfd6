/*
 * Turns busgated's arguments into BusgatedOptions and builds its usage text. parse fills a local
 * copy and assigns it to `out` only when every argument is accepted, so a failure leaves `out` as
 * it was. parseNumber lets numeric values through only when the whole text is a number within the
 * given bounds.
 */
#include "busgated/busgated_options.h"

#include <charconv>
#include <limits>

namespace {

// from_chars must consume the whole text and the bounds are inclusive. "12a" fails on the trailing
// character and "70000" fails the port's upper bound. A sign is not accepted, so "-5" and "+5"
// both fail. `out` is written only on success.
template <typename T>
bool parseNumber(const std::string& text, T minimum, T maximum, T& out)
{
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < minimum || value > maximum) {
        return false;
    }
    out = value;
    return true;
}

} // namespace

bool BusgatedOptions::parse(const std::vector<std::string>& args, BusgatedOptions& out, std::string& error)
{
    BusgatedOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help does not stop the scan, so an unknown or bad option after -h still fails the parse.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        // Takes the following argument as the value and moves `i` past it. The value is taken
        // verbatim, so "-H -p" makes "-p" the host.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs an argument";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string text;
        if (arg == "-d" || arg == "--device-code") {
            if (!value(text)) {
                return false;
            }
            // The device code must lie in 1 to 0xFFFF. A bad value leaves the default of 164 in
            // the local copy, which is discarded anyway on failure.
            if (!parseNumber<unsigned int>(text, 1, 0xFFFF, options.deviceCode)) {
                error = "invalid device code: " + text;
                return false;
            }
        } else if (arg == "-c" || arg == "--config-dir") {
            if (!value(text) || text.empty()) {
                // Keeps the missing-argument message that `value` already set. Only an empty
                // argument gets the more specific message.
                error = error.empty() ? "empty configuration directory" : error;
                return false;
            }
            options.configDir = text;
        } else if (arg == "-H" || arg == "--host") {
            if (!value(text) || text.empty()) {
                error = error.empty() ? "empty host" : error;
                return false;
            }
            options.host = text;
        } else if (arg == "-p" || arg == "--port") {
            int port = 0;
            if (!value(text)) {
                return false;
            }
            // The port must lie in 1 to 65535. When the option is absent the optional stays empty
            // and the client keeps its own port setting.
            if (!parseNumber<int>(text, 1, 65535, port)) {
                error = "invalid port: " + text;
                return false;
            }
            options.port = port;
        } else if (arg == "-b" || arg == "--vcan") {
            if (!value(text) || text.empty()) {
                error = error.empty() ? "empty virtual CAN socket path" : error;
                return false;
            }
            options.vcanSocket = text;
        } else {
            error = "unknown option: " + arg;
            return false;
        }
    }
    out = std::move(options);
    return true;
}

std::string BusgatedOptions::usage(const std::string& program)
{
    return "Usage: " + program +
        " [options]\n"
        "Runs the CAN service: the gateway's CAN bus on MQTT.\n"
        "\n"
        "  -d, --device-code N   device code of the gateway (default 164)\n"
        "  -c, --config-dir DIR  configuration directory; the file is DIR/service/can.json\n"
        "                        (default $OX_CONFIG_PATH or /mnt/data/config/)\n"
        "  -H, --host HOST       MQTT broker address (default 127.0.0.1)\n"
        "  -p, --port PORT       MQTT broker port (default 1883)\n"
        "  -b, --vcan SOCKET     socket of the virtual CAN hub instead of can0\n"
        "                        (default $OX_VCAN_SOCKET when set)\n"
        "  -h, --help            print this text and exit\n"
        "\n"
        "Environment: OX_CONFIG_PATH, OX_VCAN_SOCKET, OX_JSON_SCHEMA_PATH,\n"
        "OX_MQTT_INTERN_CREDENTIALS (login of the internal MQTT user).\n";
}
