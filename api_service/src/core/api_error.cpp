/*
 * Renders an APIError as the text for its kind. A kind value outside the switch falls back to the
 * QUIC text, which is also the default kind's text.
 */
#include "core/api_error.h"

namespace vorn::api {

std::string APIError::to_string() const {
  switch (kind_) {
    case Kind::kBusiness: return "业务错误: " + detail_;
    case Kind::kSerialization: return "序列化错误";
    case Kind::kNetwork: return "网络错误: " + detail_;
    case Kind::kQuic: return "QUIC错误: " + detail_;
    case Kind::kRead: return "读取错误: " + detail_;
    case Kind::kTimeout: return "超时错误";
  }
  return "QUIC错误: " + detail_;
}

}  // namespace vorn::api
