#pragma once

#include <coroutine>
#include <exception>

namespace oxtest {

// A fire-and-forget coroutine type: starts at once, frees its frame when it finishes.
struct LoopTask {
    struct promise_type {
        LoopTask get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

} // namespace oxtest
