// ox-ctrlsim: simulated controller nodes on the virtual CAN bus, for the demo and for
// trying the gateway without controllers. Each node announces itself by heartbeat, sends
// its outputs (values following a waveform), answers SDO requests and the output
// information request. Frames of other nodes (the gateway's outputs) are printed when
// their values change.
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_node.h"
#include "tools/ctrlsim/sim_pdo_frames.h"
#include "tools/vcan/vcan_node.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Written only by the signal handler and read by the main loop; sig_atomic_t makes the write from
// a handler well defined.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

void usage(FILE* out, const char* program)
{
    fprintf(out,
        "usage: %s [-b|--vcan SOCKET] -c|--config FILE [-u|--update-ms N] [-v|--verbose] [-h|--help]\n"
        "Simulated controller nodes on the virtual CAN bus.\n"
        "  -b, --vcan SOCKET   socket of the virtual CAN hub (default: $OX_VCAN_SOCKET)\n"
        "  -c, --config FILE   the nodes to simulate (JSON, see tools/ctrlsim/demo-nodes.json)\n"
        "  -u, --update-ms N   move the outputs along their waveforms every N ms (default 1000)\n"
        "  -v, --verbose       print every frame sent and received\n"
        "  -h, --help          this text\n"
        "Stops on SIGINT or SIGTERM.\n",
        program);
}

const char* formatName(SimAnalogFormat format)
{
    return format == SimAnalogFormat::Long ? "long" : "short";
}

// "%0*X" takes its width from the argument, so hex(0x2A, 4) gives "0x002A".
std::string hex(uint32_t value, int width)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%0*X", width, value);
    return text;
}

// Prints the values other nodes send, each when it changes.
class ForeignValues {
public:
    explicit ForeignValues(std::set<uint8_t> ownNodes) : m_own(std::move(ownNodes)) {}

    // Prints a received frame's values when they change; frames of this program's own nodes are
    // skipped.
    void seen(const can_msg& frame)
    {
        // The low 6 bits of the identifier give the node, 0 to 63. Frames of own nodes, frames
        // whose frame field is not 8 and identifiers above 11 bits are ignored.
        uint8_t node = static_cast<uint8_t>(frame.msg_id & 0x3F);
        if (m_own.count(node) != 0 || frame.frame != 8 || frame.msg_id > 0x7FF) {
            return;
        }
        // The mask keeps the bits above the node number, so ids 0x180 to 0x1BF match. Their 64
        // bits are outputs 1 to 64, with data_a holding the low 32. For example, bits 0b101 print
        // "1,3".
        if ((frame.msg_id & 0x7C0) == 0x180) {
            uint64_t bits = frame.data_a | static_cast<uint64_t>(frame.data_b) << 32;
            auto it = m_digital.find(node);
            // Printed on a node's first frame and whenever its bits change.
            if (it == m_digital.end() || it->second != bits) {
                m_digital[node] = bits;
                std::string on;
                for (unsigned int k = 1; k <= 64; ++k) {
                    if ((bits >> (k - 1)) & 1) {
                        if (!on.empty()) {
                            on += ',';
                        }
                        on += std::to_string(k);
                    }
                }
                printf("ox-ctrlsim: received from node %u: digital outputs on: %s\n", node, on.empty() ? "none" : on.c_str());
            }
            return;
        }
        // Every other frame is decoded into values, each keyed by kind, node and output. A value
        // prints only when its raw value or unit differs from the last one seen under that key.
        for (const SimPdoFrame::Value& value : SimPdoFrame::decode(frame)) {
            std::string key = std::to_string(static_cast<int>(value.kind)) + "/" + std::to_string(value.node) + "/" +
                std::to_string(value.output);
            std::pair<int32_t, uint8_t> now{value.raw, value.unit};
            auto it = m_last.find(key);
            if (it != m_last.end() && it->second == now) {
                continue;
            }
            m_last[key] = now;
            printf("ox-ctrlsim: received %s\n", SimPdoFrame::describe(value).c_str());
        }
    }

private:
    std::set<uint8_t> m_own;
    std::map<std::string, std::pair<int32_t, uint8_t>> m_last;
    std::map<uint8_t, uint64_t> m_digital;
};

std::string printable(const std::vector<uint8_t>& data)
{
    // A wide string shows as its ASCII letters, anything else as hexadecimal bytes.
    if (data.size() >= 4 && data[0] == 0x1F && data[1] == 0) {
        std::string text;
        // i + 1 < size leaves out a trailing odd byte.
        for (size_t i = 2; i + 1 < data.size(); i += 2) {
            uint16_t unit = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
            if (unit == 0) {
                break;
            }
            text += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        // Strings are appended piece by piece in this file: GCC 12 warns (wrongly) about
        // operator+ on a literal and a temporary.
        std::string quoted(1, '"');
        quoted.append(text).push_back('"');
        return quoted;
    }
    std::string text;
    // Any other data shows as up to 16 hex bytes separated by spaces, plus " ..." when longer;
    // {0x01, 0xAB} gives "01 AB".
    for (size_t i = 0; i < data.size() && i < 16; ++i) {
        char b[4];
        snprintf(b, sizeof(b), "%02X", data[i]);
        if (i != 0) {
            text += ' ';
        }
        text += b;
    }
    return data.size() > 16 ? text + " ..." : text;
}

} // namespace

int main(int argc, char** argv)
{
    // Line-buffered, so each message appears at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string socketPath;
    // The environment sets the default; a later -b overrides it, since arguments are parsed
    // afterwards.
    if (const char* env = getenv("OX_VCAN_SOCKET")) {
        socketPath = env;
    }
    std::string configPath;
    bool verbose = false;
    unsigned long updateMs = 1000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it. With none left it
        // reports the error and the caller exits with 2.
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
                return false;
            }
            target = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout, argv[0]);
            return 0;
        } else if (arg == "-b" || arg == "--vcan") {
            if (!value(socketPath)) {
                return 2;
            }
        } else if (arg == "-c" || arg == "--config") {
            if (!value(configPath)) {
                return 2;
            }
        } else if (arg == "-u" || arg == "--update-ms") {
            std::string number;
            if (!value(number)) {
                return 2;
            }
            char* end = nullptr;
            updateMs = strtoul(number.c_str(), &end, 10);
            // strtoul must consume the whole text, so "" and "12ms" are refused. "-5" wraps to a
            // huge number and fails the upper bound.
            if (number.empty() || *end != '\0' || updateMs < 10 || updateMs > 600000) {
                fprintf(stderr, "%s: --update-ms takes 10 to 600000\n", argv[0]);
                return 2;
            }
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else {
            fprintf(stderr, "%s: unknown argument %s\n", argv[0], arg.c_str());
            usage(stderr, argv[0]);
            return 2;
        }
    }
    // Both the socket and the configuration are required, whether from arguments or the
    // environment.
    if (socketPath.empty() || configPath.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], socketPath.empty() ? "no virtual CAN bus socket given" : "no configuration file given");
        usage(stderr, argv[0]);
        return 2;
    }

    std::ifstream file(configPath);
    if (!file) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], configPath.c_str());
        return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::vector<SimNodeConfig> configs;
    std::string error;
    if (!parseSimNodeConfig(text.str(), configs, error)) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], configPath.c_str(), error.c_str());
        return 2;
    }

    // SIGINT and SIGTERM only set g_stop, which the main loop checks before each pass.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a socket closed at the other end returns an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    VcanNode bus;
    if (!bus.connect(socketPath)) {
        fprintf(stderr, "%s: cannot connect to the virtual CAN bus at %s: %s\n", argv[0], socketPath.c_str(),
            strerror(errno));
        return 1;
    }

    SimBusRunner runner(bus);
    std::vector<std::unique_ptr<SimNode>> nodes;
    std::set<uint8_t> own;
    for (SimNodeConfig& config : configs) {
        // The unique_ptr keeps each node at a fixed address while the vector grows.
        nodes.push_back(std::make_unique<SimNode>(std::move(config)));
        SimNode& node = *nodes.back();
        node.addTo(runner);
        own.insert(node.config().node);
        // The node number is copied into the handler, which outlives this loop iteration.
        uint8_t number = node.config().node;
        node.sdo().setWriteHandler([number](uint16_t index, uint8_t sub, const std::vector<uint8_t>& data) {
            printf("ox-ctrlsim: node %u: object %s/%u written: %s\n", number, hex(index, 4).c_str(), sub,
                printable(data).c_str());
        });
        // Without a designation, both trailing %s print empty strings.
        printf("ox-ctrlsim: node %u: device code %u, %s format, %zu analog and %zu digital outputs, %zu objects%s%s\n",
            number, node.config().deviceCode, formatName(node.config().format), node.config().analogOutputs.size(),
            node.config().digitalOutputs.size(), node.config().objects.size(),
            node.config().designation.empty() ? "" : ", designation ", node.config().designation.c_str());
    }
    // Built after all nodes are added, so every own node number is known and their frames are not
    // printed back.
    ForeignValues foreign(own);
    // Every frame passes here: sent ones only reach the verbose print, received ones also reach
    // the change printer.
    runner.setObserver([&](const can_msg& frame, bool sent) {
        if (verbose) {
            printf("ox-ctrlsim: %s%s\n", sent ? "tx" : "rx", VcanNode::text(frame).c_str());
        }
        if (!sent) {
            foreign.seen(frame);
        }
    });
    printf("ox-ctrlsim: running on %s\n", socketPath.c_str());

    // Waveforms follow the seconds since start; nextUpdate starts equal to start, so the first
    // pass updates at once.
    auto start = std::chrono::steady_clock::now();
    auto nextUpdate = start;
    while (g_stop == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextUpdate) {
            double seconds = std::chrono::duration<double>(now - start).count();
            for (auto& node : nodes) {
                node->update(seconds);
            }
            // The next deadline counts from now, not from the missed one, so a late pass delays
            // later updates instead of running several in a row.
            nextUpdate = now + std::chrono::milliseconds(updateMs);
        }
        // Each pass hands the runner 20 ms; updates and g_stop are checked only between steps.
        runner.step(std::chrono::milliseconds(20));
        // Any failed send ends the program with status 1.
        if (runner.sendFailures() != 0) {
            fprintf(stderr, "%s: the virtual CAN bus has gone away\n", argv[0]);
            return 1;
        }
    }
    printf("ox-ctrlsim: stopped (%llu frames sent, %llu received)\n", static_cast<unsigned long long>(runner.framesSent()),
        static_cast<unsigned long long>(runner.framesReceived()));
    return 0;
}
