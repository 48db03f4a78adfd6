/*
 * Wraps libubootenv for reading and writing U-Boot variables. init or load builds one library
 * context from the configuration file and keeps it until release, the destructor or the next load.
 * Each read or write opens the environment, does one get, or one set and store, and closes it
 * again. The logging methods call the quiet ones (load, read, write) and turn a failed Step and
 * the library's code into a log line. getBool and getInteger share getParsed, which parses the
 * text only when the variable exists.
 */
#include "liboxio/device/boot_env.h"

#include "liboxio/runtime/log.h"

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <libuboot.h>

namespace oxio {

namespace {

// Reads `name` and hands a text that is there to `parse`; an absent variable leaves `value`
// empty and is no error.
template <typename T, typename Parse>
bool getParsed(BootEnv& env, const std::string& name, std::optional<T>& value, Parse parse)
{
    // A read failure returns false with value cleared, while an unset variable returns true with
    // an empty value, so callers can tell absence from failure.
    std::optional<std::string> text;
    value.reset();
    if (!env.getString(name, text)) {
        return false;
    }
    if (!text) {
        return true;
    }
    return parse(*text, value);
}

} // namespace

std::string BootEnv::configFileFromEnvironment()
{
    const char* file = std::getenv(CONFIG_FILE_ENV);
    // An empty setting counts as unset, so a variable exported as "" still selects
    // DEFAULT_CONFIG_FILE.
    return file != nullptr && *file != '\0' ? file : DEFAULT_CONFIG_FILE;
}

BootEnv::~BootEnv()
{
    release();
}

void BootEnv::release()
{
    if (m_ctx != nullptr) {
        libuboot_exit(m_ctx);
        m_ctx = nullptr;
    }
}

BootEnv::Step BootEnv::load(const std::string& configFile, int& code)
{
    // Frees any earlier context first, so a second load replaces it; after a failure m_ctx stays
    // null and initialised() is false.
    release();
    uboot_ctx* ctx = nullptr;
    code = libuboot_initialize(&ctx, nullptr);
    if (code < 0 || ctx == nullptr) {
        return Step::Initialize;
    }
    code = libuboot_read_config(ctx, configFile.c_str());
    if (code < 0) {
        // The half-built context is freed here because it never reaches m_ctx, where release would
        // find it.
        libuboot_exit(ctx);
        return Step::ReadConfig;
    }
    m_ctx = ctx;
    code = 0;
    return Step::None;
}

bool BootEnv::open(int& code)
{
    // Without a context, -1 stands in for the library's code, so callers see a negative value as
    // for any other open failure.
    code = m_ctx == nullptr ? -1 : libuboot_open(m_ctx);
    if (code < 0 && m_ctx != nullptr) {
        // A failed open keeps the library's lock on the environment: without a close, the
        // next access of this process would wait for it for ever.
        libuboot_close(m_ctx);
    }
    return code >= 0;
}

BootEnv::Step BootEnv::read(const std::string& name, std::optional<std::string>& value, int& code)
{
    value.reset();
    if (!open(code)) {
        return Step::Open;
    }
    char* text = libuboot_get_env(m_ctx, name.c_str());
    if (text != nullptr) {
        value = std::string(text);
        // The library's string is copied into value before it is freed, so value owns its text.
        free(text);
    }
    libuboot_close(m_ctx);
    code = 0;
    return Step::None;
}

BootEnv::Step BootEnv::write(const std::string& name, const std::string& value, int& code)
{
    if (!open(code)) {
        return Step::Open;
    }
    Step failed = Step::None;
    code = libuboot_set_env(m_ctx, name.c_str(), value.c_str());
    // The store runs only after a successful set; code then holds the code of the last step that
    // ran, and the environment is closed on every path after a successful open.
    if (code != 0) {
        failed = Step::Set;
    } else {
        code = libuboot_env_store(m_ctx);
        failed = code != 0 ? Step::Store : Step::None;
    }
    libuboot_close(m_ctx);
    return failed;
}

bool BootEnv::init(const std::string& configFile)
{
    int code = 0;
    switch (load(configFile, code)) {
    case Step::None:
        return true;
    case Step::Initialize:
        Log::printOxSystemLog(3, "error failed to initialize uboot context: %i\n", code);
        return false;
    // load reports only Initialize or ReadConfig as failures, so this branch is a configuration
    // file that could not be read.
    default:
        Log::printOxSystemLog(3, "error failed to read uboot config %s (%i)\n", configFile.c_str(), code);
        return false;
    }
}

bool BootEnv::getString(const std::string& name, std::optional<std::string>& value)
{
    int code = 0;
    if (read(name, value, code) != Step::None) {
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)\n", code);
        return false;
    }
    return true;
}

bool BootEnv::getBool(const std::string& name, std::optional<bool>& value)
{
    return getParsed(*this, name, value, [](const std::string& text, std::optional<bool>& out) {
        if (text == "true") {
            out = true;
            return true;
        }
        if (text == "false") {
            out = false;
            return true;
        }
        long long number = 0;
        const char* first = text.data();
        const char* last = first + text.size();
        auto [end, ec] = std::from_chars(first, last, number);
        // Anything besides the two exact words must be a whole decimal integer with no trailing
        // text: "2" gives true, "0" false, "1x" or "" fail.
        if (text.empty() || ec != std::errc() || end != last) {
            Log::printOxSystemLog(3, "error failed to format bool from uboot environment\n");
            return false;
        }
        out = number != 0;
        return true;
    });
}

bool BootEnv::getInteger(const std::string& name, std::optional<int>& value)
{
    return getParsed(*this, name, value, [](const std::string& text, std::optional<int>& out) {
        int number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        (void)end;
        if (ec != std::errc()) {
            Log::printOxSystemLog(3, "error failed to format integer from uboot environment\n");
            return false;
        }
        out = number;
        return true;
    });
}

bool BootEnv::setString(const std::string& name, const std::string& value)
{
    int code = 0;
    switch (write(name, value, code)) {
    case Step::None:
        return true;
    case Step::Open:
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)", code);
        return false;
    // Covers both Set and Store; the library's code is not logged for either.
    default:
        Log::printOxSystemLog(3, "error failed to write variable in uboot environment (%s)\n", name.c_str());
        return false;
    }
}

} // namespace oxio
