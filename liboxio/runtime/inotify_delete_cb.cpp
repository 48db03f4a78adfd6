/*
 * Watches a path and every directory above it through an InotifyInternal on the given or default
 * loop, and calls the user's function when one of them is deleted or moved away. create()
 * canonicalises the path and decides whether the entry in its parent must also be watched. It then
 * adds one watch per level, from the path up to the root. inotifyCallback() filters the raw
 * events.
 */
#include "liboxio/runtime/inotify_delete_cb.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cstring>
#include <filesystem>
#include <vector>

namespace oxio {

std::unique_ptr<InotifyDeleteCb> InotifyDeleteCb::create(const std::string& path, std::function<void()> onDeleted,
    Epoll* loop)
{
    std::unique_ptr<InotifyDeleteCb> watch(new InotifyDeleteCb());
    watch->m_callback = std::make_shared<std::function<void()>>(std::move(onDeleted));
    InotifyDeleteCb* self = watch.get();
    watch->m_inotify = internal::InotifyInternal::createInotifyInternal(
        [self](inotify_event& event) { self->inotifyCallback(event); },
        loop != nullptr ? *loop : *Epoll::getDefaultHandle());
    if (!watch->m_inotify) {
        return {};
    }

    namespace fs = std::filesystem;
    std::error_code canonicalError;
    // weakly_canonical resolves the existing prefix and keeps a missing tail; a trailing slash, as
    // in "/data/dir/", leaves an empty filename, so the parent "/data/dir" is taken.
    fs::path target = fs::weakly_canonical(fs::path(path), canonicalError);
    if (!canonicalError && target.filename().empty() && target.has_parent_path()) {
        target = target.parent_path();
    }
    std::error_code statusError;
    fs::file_status status = fs::status(target, statusError);
    // A path that does not exist is not an error here: watching it fails below.
    if (status.type() == fs::file_type::not_found) {
        statusError.clear();
    }
    // Example: for the directory "/data/dir", the entry name is "dir". A missing path also gets
    // one here, but its first watch fails below.
    if (!canonicalError && !statusError && status.type() != fs::file_type::regular) {
        watch->m_entryName = target.filename().string();
    }
    if (canonicalError || statusError) {
        Log::printOxSystemLog(3, "inotify error in path (%s)\n", path.c_str());
        return {};
    }

    std::vector<fs::path> chain;
    // Example: "/data/dir" gives the chain "/data/dir", "/data", "/"; the root has no relative
    // path and ends it.
    for (fs::path p = target;; p = p.parent_path()) {
        chain.push_back(p);
        if (!p.has_relative_path() || p == p.parent_path()) {
            break;
        }
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        int mask = IN_DELETE_SELF | IN_MOVE_SELF;
        // Index 1 is the direct parent; IN_DELETE there reports every entry removed from it, so
        // the callback compares names.
        if (i == 1 && watch->m_entryName) {
            mask |= IN_DELETE;
        }
        // Any watch that fails makes create fail as a whole.
        if (!watch->m_inotify->addWatch(chain[i].string(), mask)) {
            return {};
        }
    }
    return watch;
}

void InotifyDeleteCb::inotifyCallback(const inotify_event& event)
{
    // The copy keeps the function alive if it destroys this object.
    std::shared_ptr<std::function<void()>> holder = m_callback;
    if (!holder || !*holder) {
        return;
    }
    // Self events come from any watched level, so losing an ancestor also counts as losing the
    // path.
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        (*holder)();
    } else if ((event.mask & IN_DELETE) != 0 && m_entryName && event.len > 0 &&
        std::string(event.name, strnlen(event.name, event.len)) == *m_entryName) {
        (*holder)();
    }
}

} // namespace oxio
