// Telling a cancelled coroutine apart from one that failed.
#pragma once

#include <exception>

namespace vorn::async::detail {

// True if `e` is the operation_aborted error that a cancelled Asio operation throws.
bool is_cancellation(const std::exception_ptr& e);

}  // namespace vorn::async::detail
