#pragma once
// Named threads: every thread of the agent carries the name the rest of the
// system knows it by (ps, top, crash reports).

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace telvoro {

// The longest name the kernel keeps, in bytes (16 with the terminating zero).
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the kernel takes it: cut at 15 bytes (never inside a UTF-8
// character) and at any zero byte; otherwise unchanged.
std::string kernel_thread_name(std::string_view name);

// Names the calling thread; failures are ignored (a name is a courtesy).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

// Starts `fn` on a new std::jthread named `name`. `fn` may take the thread's
// std::stop_token. Fails when the system cannot create the thread.
template <class Fn>
Result<std::jthread> spawn_named_thread(std::string name, Fn&& fn) {
    using Body = std::decay_t<Fn>;
    try {
        return std::jthread(
            [name = std::move(name), body = Body(std::forward<Fn>(fn))](std::stop_token token) mutable {
                set_current_thread_name(name);
                if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
                    body(std::move(token));
                } else {
                    body();
                }
            });
    } catch (const std::system_error& error) {
        return std::unexpected(Error::from_errno(error.code().value()));
    }
}

}  // namespace telvoro
