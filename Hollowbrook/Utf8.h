#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

// Strict UTF-8: text that is not valid UTF-8 is refused, never repaired with
// replacement characters.
namespace Utf8 {

// The decoded text, or nothing when `bytes` are not valid UTF-8.
std::optional<QString> decodeStrictly(QByteArrayView bytes);

// The whole file at `path` decoded strictly, or nothing when it cannot be
// read or is not valid UTF-8.
std::optional<QString> readFile(const QString &path);

} // namespace Utf8
