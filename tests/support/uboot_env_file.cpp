/*
 * Builds a U-Boot environment image in a temp directory for fw_setenv and fw_printenv: a
 * zero-filled 16 KiB file, a config naming it, and a script of the given variables applied over
 * defaults in one fw_setenv run. read asks fw_printenv for a single variable.
 */
#include "support/uboot_env_file.h"

#include "support/rauc_sandbox.h"

#include <unistd.h>

namespace oxtest {

UBootEnvFile::UBootEnvFile(const std::map<std::string, std::string>& variables)
{
    const std::string image = m_dir.write("env.bin", "");
    m_ok = truncate(image.c_str(), 0x4000) == 0;
    // The config line gives the image path, offset 0 and size 0x4000, matching the truncated file.
    m_config = m_dir.write("fw_env.config", image + " 0x0 0x4000\n");
    const std::string defaults = m_dir.write("defaults.txt", "bootdelay=0\n");
    std::string script;
    for (const auto& [name, value] : variables) {
        script += name + "=" + value + "\n";
    }
    const std::string scriptFile = m_dir.write("script.txt", script);
    // m_ok holds only when the image was sized and fw_setenv succeeded; a failed truncate skips
    // the run.
    m_ok = m_ok && RaucSandbox::run({"fw_setenv", "-c", m_config, "-f", defaults, "-s", scriptFile}) == 0;
}

std::string UBootEnvFile::read(const std::string& name) const
{
    std::string output;
    // A failed tool run and a name absent from the output both read as "<unset>".
    if (RaucSandbox::run({"fw_printenv", "-c", m_config, name}, &output) != 0) {
        return "<unset>";
    }
    // "name=value\n", possibly after the tool's own remarks.
    const std::string key = name + "=";
    const auto at = output.find(key);
    if (at == std::string::npos) {
        return "<unset>";
    }
    const auto end = output.find('\n', at);
    // The value runs to the next newline, or to the end when there is none; "bootdelay=0\n" gives
    // "0".
    return output.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

} // namespace oxtest
