#include "vorn_vpn_kit/src/api_error.h"

#include "vorn_vpn_kit/src/local_uds_client.h"

namespace vorn::ui {
namespace {

// The display texts of the local service's own errors, each the start of the text it puts
// into a reply when a forwarded request fails; the API server's answers pass through it
// unchanged and never begin so. The link's steps under "QUIC错误: " that say more than
// "the link failed": no connection came back in time, and no answer came in time.
struct ServiceText {
  const char* start;
  const char* key;
};
constexpr ServiceText kServiceTexts[] = {
    {"QUIC错误: 连接恢复超时", "chat_reasonServerUnreachable"},
    {"QUIC错误: 请求超时", "chat_reasonServerTimeout"},
    {"超时错误", "chat_reasonServerTimeout"},
    {"QUIC错误: ", "chat_reasonServerLink"},
    {"网络错误: ", "chat_reasonServerLink"},
    {"读取错误: ", "chat_reasonServerLink"},
    {"序列化错误", "chat_reasonServiceFailed"},
    {"业务错误: ", "chat_reasonServiceFailed"},
};

}  // namespace

Reason apiReason(const ApiError& error) {
  if (error.origin == ApiError::Origin::reply) {
    for (const ServiceText& own : kServiceTexts) {
      if (error.text.startsWith(QString::fromUtf8(own.start))) return {QString::fromLatin1(own.key), {}, error.text};
    }
    return {QStringLiteral("chat_reasonServer"), {{QStringLiteral("error"), error.text}}, error.text};
  }
  if (error.text == LocalUDSClient::noResponse()) return {QStringLiteral("chat_reasonNoResponse"), {}, error.text};
  return {QStringLiteral("chat_reasonNotDelivered"), {{QStringLiteral("detail"), error.text}}, error.text};
}

}  // namespace vorn::ui
