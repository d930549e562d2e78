/*
 * Classifies a captured exception by rethrowing it: only asio::system_error carrying
 * operation_aborted counts as cancellation.
 */
#include "cancellation.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace vorn::async::detail {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace vorn::async::detail
