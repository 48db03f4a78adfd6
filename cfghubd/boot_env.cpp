/*
 * Reads and writes U-Boot environment variables through one libubootenv context. init creates the
 * context and loads the configuration file, and every later access opens the environment, does one
 * get or set and closes it again. getBool and getInteger go through getParsed, which uses
 * getString and then converts the text.
 */
#include "cfghubd/boot_env.h"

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
    // Reset first, so `value` is empty on every false return and whenever the variable is absent.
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

// A context exists only after a successful init, so there is nothing to release otherwise.
BootEnv::~BootEnv()
{
    if (m_ctx != nullptr) {
        libuboot_exit(m_ctx);
    }
}

// A repeated init releases the old context first. After a failure m_ctx stays null, so every later
// access fails in open with -1.
bool BootEnv::init(const std::string& configFile)
{
    if (m_ctx != nullptr) {
        libuboot_exit(m_ctx);
        m_ctx = nullptr;
    }
    uboot_ctx* ctx = nullptr;
    int rc = libuboot_initialize(&ctx, nullptr);
    if (rc < 0 || ctx == nullptr) {
        Log::printOxSystemLog(3, "error failed to initialize uboot context: %i\n", rc);
        return false;
    }
    rc = libuboot_read_config(ctx, configFile.c_str());
    if (rc < 0) {
        Log::printOxSystemLog(3, "error failed to read uboot config %s (%i)\n", configFile.c_str(), rc);
        // The half-initialised context is released here and never stored.
        libuboot_exit(ctx);
        return false;
    }
    m_ctx = ctx;
    return true;
}

bool BootEnv::open(const char* failure)
{
    const int rc = m_ctx == nullptr ? -1 : libuboot_open(m_ctx);
    if (rc < 0) {
        Log::printOxSystemLog(3, failure, rc);
        return false;
    }
    return true;
}

bool BootEnv::getString(const std::string& name, std::optional<std::string>& value)
{
    value.reset();
    if (!open("error failed to open uboot environment (%i)\n")) {
        return false;
    }
    // The text from libubootenv is copied and then released with free. A missing variable returns
    // true with `value` left empty.
    char* text = libuboot_get_env(m_ctx, name.c_str());
    if (text != nullptr) {
        value = std::string(text);
        free(text);
    }
    libuboot_close(m_ctx);
    return true;
}

bool BootEnv::getBool(const std::string& name, std::optional<bool>& value)
{
    // Accepts "true", "false" or a whole-text integer, where any nonzero number counts as true.
    // "0" gives false, "2" gives true, and "yes" logs an error and returns false.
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
        // Fails when no number starts the text or the number does not fit in an int.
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
    if (!open("error failed to open uboot environment (%i)")) {
        return false;
    }
    // The variable is set in memory and then stored. Both calls must return 0, and the environment
    // is closed whatever the outcome.
    bool ok = libuboot_set_env(m_ctx, name.c_str(), value.c_str()) == 0 && libuboot_env_store(m_ctx) == 0;
    if (!ok) {
        Log::printOxSystemLog(3, "error failed to write variable in uboot environment (%s)\n", name.c_str());
    }
    libuboot_close(m_ctx);
    return ok;
}

} // namespace oxio
