#pragma once

#include <exception>
#include <utility>

namespace pelta::base {

// Runs an action when the scope ends, whichever way it ends: for undoing what has no owner of
// its own (a flag set for a while, a secret to wipe, a line to clear). The action must not
// throw; it runs in a destructor.
template <class Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : m_action(std::move(action)) {}
    ~ScopeExit() { m_action(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action m_action;
};

// Runs an action only when the scope is left by an exception: for taking back what a step made
// when a later step fails (a partial file, named slices, an open connection). A scope that ends
// normally keeps what it made. Counted against the exceptions already in flight when it was made,
// so one made inside a destructor during unwinding runs only when its own scope throws.
template <class Action>
class [[nodiscard]] OnFailure {
public:
    explicit OnFailure(Action action)
        : m_action(std::move(action)), m_inFlight(std::uncaught_exceptions()) {}
    ~OnFailure() {
        if (std::uncaught_exceptions() > m_inFlight) m_action();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    Action m_action;
    int m_inFlight;
};

}  // namespace pelta::base
