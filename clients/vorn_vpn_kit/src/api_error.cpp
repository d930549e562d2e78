#include "vorn_vpn_kit/src/api_error.h"

#include "vorn_vpn_kit/src/local_uds_client.h"

namespace vorn::ui {

Reason apiReason(const ApiError& error) {
  if (error.origin == ApiError::Origin::reply) {
    return {QStringLiteral("chat_reasonServer"), {{QStringLiteral("error"), error.text}}, error.text};
  }
  if (error.text == LocalUDSClient::noResponse()) return {QStringLiteral("chat_reasonNoResponse"), {}, error.text};
  return {QStringLiteral("chat_reasonNotDelivered"), {{QStringLiteral("detail"), error.text}}, error.text};
}

}  // namespace vorn::ui
