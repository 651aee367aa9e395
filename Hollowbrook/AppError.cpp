/*
 * Keeps each description also as UTF-8 bytes, so the pointer from what() stays valid as long as
 * the error lives.
 */
#include "AppError.h"

#include <cstring>

AppError::AppError(QString description)
    : m_description(std::move(description)), m_utf8(m_description.toUtf8())
{
}

SystemError SystemError::fromErrno(const QString &action, const QString &path, int errorNumber)
{
    return SystemError(QStringLiteral("%1 \u201C%2\u201D: %3")
                           .arg(action, path, QString::fromLocal8Bit(std::strerror(errorNumber))));
}
