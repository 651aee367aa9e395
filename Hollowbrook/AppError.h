#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// Base of every error the app reports to the user. Each component derives its
// own error type (usually through AppErrorOf) whose description is a fixed,
// readable text; callers show description() as it is.
//
// Errors derive from QException so that they cross QFuture boundaries with
// their dynamic type intact (QtConcurrent rethrows them through raise()).
class AppError : public QException {
public:
    explicit AppError(QString description);

    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// Supplies raise() and clone() with the concrete type, which QException needs
// to rethrow a copied exception without slicing it.
template <typename Derived, typename Base = AppError>
class AppErrorOf : public Base {
public:
    using Base::Base;

    void raise() const override { throw static_cast<const Derived &>(*this); }
    QException *clone() const override { return new Derived(static_cast<const Derived &>(*this)); }
};

// A failure reported by the operating system (file system, process launch).
// Its description is the system's own message with the item it concerns.
class SystemError : public AppErrorOf<SystemError> {
public:
    using AppErrorOf::AppErrorOf;

    // "<action> “<path>”: <strerror(errorNumber)>"
    static SystemError fromErrno(const QString &action, const QString &path, int errorNumber);
};
