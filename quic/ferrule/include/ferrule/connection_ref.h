// The counted reference every handle on a connection holds.
#pragma once

#include <memory>

namespace ferrule {

namespace detail {
struct ConnectionInner;
}

// A counted reference to a connection's shared state. Every handle and the driver hold one;
// when the very last goes while the connection is still open, it is closed (code 0).
class ConnectionRef {
 public:
  ConnectionRef() = default;
  explicit ConnectionRef(std::shared_ptr<detail::ConnectionInner> inner);
  ConnectionRef(const ConnectionRef& other);
  ConnectionRef& operator=(const ConnectionRef& other);
  ConnectionRef(ConnectionRef&& other) noexcept = default;
  ConnectionRef& operator=(ConnectionRef&& other) noexcept;
  ~ConnectionRef();

  detail::ConnectionInner& operator*() const { return *inner_; }
  detail::ConnectionInner* operator->() const { return inner_.get(); }
  explicit operator bool() const { return inner_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<detail::ConnectionInner> inner_;
};

}  // namespace ferrule
