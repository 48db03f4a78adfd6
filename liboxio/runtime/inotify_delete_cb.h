#pragma once

#include "liboxio/runtime/inotify_internal.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Epoll;

namespace oxio {

// Calls a function when a file or directory disappears: deleted or moved, itself or any
// directory above it. It may be called more than once for one removal (for example for
// the directory and for its entry in the parent); destroying the object from within the
// function is allowed.
class InotifyDeleteCb {
public:
    // Empty on failure (logged). `loop` null means the default loop.
    static std::unique_ptr<InotifyDeleteCb> create(const std::string& path, std::function<void()> onDeleted,
        Epoll* loop = nullptr);

    InotifyDeleteCb(const InotifyDeleteCb&) = delete;
    InotifyDeleteCb& operator=(const InotifyDeleteCb&) = delete;

    void inotifyCallback(const inotify_event& event);

private:
    InotifyDeleteCb() = default;

    std::shared_ptr<std::function<void()>> m_callback;
    // Set when the path is not a regular file: its entry in the parent is watched too.
    std::optional<std::string> m_entryName;
    std::shared_ptr<internal::InotifyInternal> m_inotify;
};

} // namespace oxio
