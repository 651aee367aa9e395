/*
 * Turns bytes into text or into nothing: readFile loads a file and leaves the verdict to
 * decodeStrictly.
 */
#include "Utf8.h"

#include <QFile>
#include <QStringDecoder>

namespace Utf8 {

std::optional<QString> decodeStrictly(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of a remainder kept for
    // later.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll gives no failure of its own, so a broken read shows only here.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return decodeStrictly(bytes);
}

} // namespace Utf8
