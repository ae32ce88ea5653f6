#pragma once
// How a coroutine awaits an Asio operation: the error comes back as the first
// value of a tuple instead of being thrown.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace telvoro {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace telvoro
