#include "cfghubd/boot_env.h"

#include "liboxio/runtime/log.h"

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <libuboot.h>

namespace oxio {

BootEnv::~BootEnv()
{
    if (m_ctx != nullptr) {
        libuboot_exit(m_ctx);
    }
}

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
        libuboot_exit(ctx);
        return false;
    }
    m_ctx = ctx;
    return true;
}

bool BootEnv::getString(const std::string& name, std::optional<std::string>& value)
{
    value.reset();
    if (m_ctx == nullptr) {
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)\n", -1);
        return false;
    }
    int rc = libuboot_open(m_ctx);
    if (rc < 0) {
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)\n", rc);
        return false;
    }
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
    std::optional<std::string> text;
    value.reset();
    if (!getString(name, text)) {
        return false;
    }
    if (!text) {
        return true;
    }
    if (*text == "true") {
        value = true;
        return true;
    }
    if (*text == "false") {
        value = false;
        return true;
    }
    long long number = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    auto [end, ec] = std::from_chars(first, last, number);
    if (text->empty() || ec != std::errc() || end != last) {
        Log::printOxSystemLog(3, "error failed to format bool from uboot environment\n");
        return false;
    }
    value = number != 0;
    return true;
}

bool BootEnv::getInteger(const std::string& name, std::optional<int>& value)
{
    std::optional<std::string> text;
    value.reset();
    if (!getString(name, text)) {
        return false;
    }
    if (!text) {
        return true;
    }
    int number = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    (void)end;
    if (ec != std::errc()) {
        Log::printOxSystemLog(3, "error failed to format integer from uboot environment\n");
        return false;
    }
    value = number;
    return true;
}

bool BootEnv::setString(const std::string& name, const std::string& value)
{
    if (m_ctx == nullptr) {
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)", -1);
        return false;
    }
    int rc = libuboot_open(m_ctx);
    if (rc < 0) {
        Log::printOxSystemLog(3, "error failed to open uboot environment (%i)", rc);
        return false;
    }
    bool ok = libuboot_set_env(m_ctx, name.c_str(), value.c_str()) == 0 && libuboot_env_store(m_ctx) == 0;
    if (!ok) {
        Log::printOxSystemLog(3, "error failed to write variable in uboot environment (%s)\n", name.c_str());
    }
    libuboot_close(m_ctx);
    return ok;
}

} // namespace oxio
