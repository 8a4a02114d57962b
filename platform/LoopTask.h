// A lazy coroutine for bodies that run on an event loop: it starts when it is
// awaited (or, for the outermost one, resumed by the loop), and when it ends
// control passes straight back to whoever awaited it. The link's pacing code
// keeps its straight-line shape: a pause or a wait for a descriptor is a
// co_await, and the loop thread serves every link in between.
//
// GCC 12.2 miscompiles a coroutine that declares no local variable at all
// and has a co_await in the condition of an if or a loop: its body never
// runs. Give the result a name first (bool stopped = co_await ...).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

template <class T> class LoopTask;

namespace loop_task_detail {

struct PromiseBase {
    std::coroutine_handle<> continuation; // empty for the outermost task

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
            const std::coroutine_handle<> next = done.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    // A link body has no exception to give: one that escapes is a bug.
    void unhandled_exception() noexcept { std::terminate(); }
};

} // namespace loop_task_detail

template <class T = void> class [[nodiscard]] LoopTask {
public:
    struct promise_type : loop_task_detail::PromiseBase {
        std::optional<T> value;
        LoopTask get_return_object() {
            return LoopTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_value(T v) { value = std::move(v); }
    };

    LoopTask(LoopTask&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    LoopTask& operator=(LoopTask&&) = delete;
    LoopTask(const LoopTask&) = delete;
    ~LoopTask() {
        if (m_handle)
            m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_handle.promise().continuation = awaiting;
        return m_handle;
    }
    T await_resume() { return std::move(*m_handle.promise().value); }

private:
    explicit LoopTask(std::coroutine_handle<promise_type> h) : m_handle(h) {}
    std::coroutine_handle<promise_type> m_handle;
};

template <> class [[nodiscard]] LoopTask<void> {
public:
    struct promise_type : loop_task_detail::PromiseBase {
        LoopTask get_return_object() {
            return LoopTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() noexcept {}
    };

    LoopTask(LoopTask&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    LoopTask& operator=(LoopTask&& other) noexcept {
        if (this != &other) {
            if (m_handle)
                m_handle.destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    LoopTask(const LoopTask&) = delete;
    LoopTask() = default;
    ~LoopTask() {
        if (m_handle)
            m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_handle.promise().continuation = awaiting;
        return m_handle;
    }
    void await_resume() noexcept {}

    // For the loop, which runs the outermost task: start or go on, and
    // whether it has ended.
    std::coroutine_handle<> Handle() const { return m_handle; }
    bool Done() const { return m_handle && m_handle.done(); }

private:
    explicit LoopTask(std::coroutine_handle<promise_type> h) : m_handle(h) {}
    std::coroutine_handle<promise_type> m_handle;
};
