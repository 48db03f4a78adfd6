#pragma once

#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace oxtest {

// The real RAUC installer on the private system bus (start a PrivateDbus first): a
// system.conf with compatible "pyr" and a custom boot loader backend that keeps its state
// in files, two raw slots backed by plain files, a keyring made with openssl, and the
// booted slot A with a bundle version recorded in the data directory.
class RaucSandbox {
public:
    RaucSandbox() = default;
    ~RaucSandbox();
    RaucSandbox(const RaucSandbox&) = delete;
    RaucSandbox& operator=(const RaucSandbox&) = delete;

    // Prepares the files and starts "rauc service"; false with error() when it fails.
    bool start(const std::string& bootedVersion = "1.2.3");
    void stop();

    // Signs a plain bundle for `compatible` and `version`; `foreignKey` signs it with a
    // key the keyring does not trust. Returns the bundle's path ("" on failure).
    std::string makeBundle(const std::string& name, const std::string& compatible, const std::string& version,
        bool foreignKey = false);

    // While held, an installation stops before it makes the new slot primary, and RAUC
    // stays busy (60 s at most); installationHeld() tells that one has reached that point.
    void holdInstallations(bool hold);
    bool installationHeld() const;

    // State the backend keeps: "good" or "bad" for a boot name, and the primary slot.
    std::string slotState(const std::string& bootname) const;
    std::string primary() const;

    const std::string& dir() const { return m_dir.path(); }
    const std::string& error() const { return m_error; }

    // Runs argv (no shell); its exit status, output in `output` when given.
    static int run(const std::vector<std::string>& argv, std::string* output = nullptr);

private:
    bool makeKeys(const std::string& name);
    bool waitForService();

    TempDir m_dir;
    std::string m_error;
    pid_t m_pid = -1;
    int m_bundles = 0;
};

} // namespace oxtest
