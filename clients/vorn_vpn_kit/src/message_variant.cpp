/*
 * Converts any protobuf message to a QVariantMap for QML through reflection, and turns QML id
 * values back into integers. messageToVariant walks the descriptor's fields and chooses a shape
 * for each one: map, list, null or single value. scalar converts one value, recursing into
 * messageToVariant for nested messages. idFromVariant goes the other way for ids, accepting only
 * values that name one exact integer.
 */
#include "vorn_vpn_kit/src/message_variant.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <cmath>

#include "vorn_vpn_kit/src/utils/decimal.h"

namespace vorn::ui {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// An index of -1 reads a singular field; 0 or more reads that element of a repeated field. Both
// paths share one switch per type.
QVariant scalar(const Message& m, const Reflection& r, const FieldDescriptor& f, int index) {
  const bool repeated = index >= 0;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit values become decimal text; for example 9007199254740993 stays exact as
      // "9007199254740993", which a double would round.
      return QString::number(repeated ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return QString::number(repeated ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return repeated ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = repeated ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f);
      // Strings and bytes share CPPTYPE_STRING, so only the declared type separates a byte array
      // from UTF-8 text.
      if (f.type() == FieldDescriptor::TYPE_BYTES) return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
      return QString::fromStdString(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messageToVariant(repeated ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f));
  }
  // Reached only for a cpp_type outside the cases above, giving an invalid QVariant.
  return {};
}

}  // namespace

QVariantMap messageToVariant(const Message& message) {
  QVariantMap out;
  const auto* descriptor = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& f = *descriptor->field(i);
    // json_name is the lowerCamelCase form, so a field room_id is keyed "roomId".
    const QString name = QString::fromStdString(f.json_name());
    if (f.is_map()) {
      // Map entries are messages of a key (field 1) and a value (field 2).
      QVariantMap map;
      for (int k = 0; k < r->FieldSize(message, &f); ++k) {
        const Message& entry = r->GetRepeatedMessage(message, &f, k);
        const Reflection* er = entry.GetReflection();
        const auto* ed = entry.GetDescriptor();
        // QVariantMap keys must be text, so the key is converted with toString: an int32 key 5
        // becomes "5", and 64-bit keys are already text.
        map.insert(scalar(entry, *er, *ed->map_key(), -1).toString(), scalar(entry, *er, *ed->map_value(), -1));
      }
      out.insert(name, map);
    } else if (f.is_repeated()) {
      QVariantList list;
      for (int k = 0; k < r->FieldSize(message, &f); ++k) list.append(scalar(message, *r, f, k));
      out.insert(name, list);
    } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(message, &f)) {
      out.insert(name, QVariant::fromValue(nullptr));
    } else {
      out.insert(name, scalar(message, *r, f, -1));
    }
  }
  return out;
}

// Int, LongLong and UInt convert exactly. Any other type, ULongLong included, gives no id.
std::optional<qint64> idFromVariant(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
      return value.toLongLong();
    case QMetaType::Double: {
      // Only JavaScript's safe integers: beyond them a number may already be another id
      // rounded.
      const double d = value.toDouble();
      // For example, 42.0 gives 42, while 42.5 and 1e16 give none.
      if (std::trunc(d) != d || std::fabs(d) > 9007199254740991.0) return std::nullopt;
      return static_cast<qint64>(d);
    }
    case QMetaType::QString:
      return parseDecimal<qint64>(value.toString());
    default:
      return std::nullopt;
  }
}

}  // namespace vorn::ui
