// Schema messages as QML sees them: a map from each field's lowerCamelCase name to its value,
// every field present. 64-bit integers (room and message ids, counts, times) are decimal
// texts, as in protobuf's JSON form, since a JavaScript number cannot hold all of them;
// bytes are byte arrays, enums their numbers, lists lists, the node map a map, and a message
// field that is not set is null.
#pragma once

#include <QVariant>
#include <QVariantMap>
#include <optional>

#include <google/protobuf/message.h>

namespace vorn::ui {

QVariantMap messageToVariant(const google::protobuf::Message& message);

// An id from QML: an integral number or a decimal text; none for anything else.
std::optional<qint64> idFromVariant(const QVariant& value);

}  // namespace vorn::ui
