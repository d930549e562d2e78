// The user names a message mentions: what follows each "@" up to the next white space, in
// the order of the text; the same name may occur twice. Punctuation stays part of the name
// ("@bob," mentions "bob,").
#pragma once

#include <QString>
#include <QStringList>

namespace vorn::ui {

// The first group of every non-overlapping match of @(\S+), white space being what the
// pattern's \s matches (ASCII white space, no-break and other Unicode spaces, line and
// paragraph separators, the byte-order mark).
QStringList extractMentions(const QString& text);

}  // namespace vorn::ui
