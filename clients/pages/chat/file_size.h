// A byte count as the chat shows it beside a file: "1023 B", "1.5 KB", "1.0 MB", "1.0 GB".
#pragma once

#include <QString>

namespace vorn::ui {

QString formatFileSize(qint64 bytes);

}  // namespace vorn::ui
