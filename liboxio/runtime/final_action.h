#pragma once

#include <utility>

namespace oxio::final {

// Base for keeping clean-up actions of different types in one container.
class Action {
public:
    virtual ~Action() = default;
};

// Runs its function when it goes out of scope. Moving hands the duty to the new object.
template <class F>
class FinalAction : public Action {
public:
    explicit FinalAction(F function) : m_function(std::move(function)) {}
    FinalAction(FinalAction&& other) noexcept : m_active(other.m_active), m_function(std::move(other.m_function))
    {
        other.m_active = false;
    }
    FinalAction(const FinalAction&) = delete;
    FinalAction& operator=(const FinalAction&) = delete;
    FinalAction& operator=(FinalAction&&) = delete;

    ~FinalAction() override
    {
        if (m_active) {
            m_function();
        }
    }

private:
    bool m_active = true;
    F m_function;
};

} // namespace oxio::final
