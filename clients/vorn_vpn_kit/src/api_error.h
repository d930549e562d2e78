// Why a request to the local service yields no payload: the reply's own error text (what the
// service or the server behind it answered, passed on as it came), or a failure of the local
// link before any answer: no response ("no response": the link was down or dropped), or a
// request the link could not carry (too large to send, a link that never came up). Screens
// show it through apiReason, in the user's language; logs keep the text.
#pragma once

#include <QString>

#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

struct ApiError {
  enum class Origin {
    // The reply carried an error text.
    reply,
    // The local link failed; no answer was had.
    link,
  };

  Origin origin = Origin::reply;
  QString text;

  static ApiError reply(QString text) { return {Origin::reply, std::move(text)}; }
  static ApiError link(QString text) { return {Origin::link, std::move(text)}; }

  bool operator==(const ApiError&) const = default;
};

// The reason a screen shows for it: the reply's text as the server's words, unless the local
// service wrote it itself (a request it could not take to the server and back: its error
// texts begin with the kind of failure, "QUIC错误: ", "超时错误" ...), which has a reason
// of its own; a link that gave no response as a service that did not answer, any other link
// failure as a request that did not reach the service (its text as the detail). The log text
// is the error's text.
Reason apiReason(const ApiError& error);

}  // namespace vorn::ui
