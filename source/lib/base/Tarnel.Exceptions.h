// The error classes of the system. Every failure the programs raise themselves derives from Exception,
// so a top-level catch prints one message whatever the class.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace tarnel {

// Base of every error with an English message text.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

#define TARNEL_DECLARE_EXCEPTION(Name, Base)                                                                           \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        using Base::Base;                                                                                              \
    }

// Errors of the system's own rules and inputs.
TARNEL_DECLARE_EXCEPTION(ETarnelError, Exception);
// Database-level conditions the system detects itself.
TARNEL_DECLARE_EXCEPTION(ETarnelDBError, Exception);
// Server-administration failures.
TARNEL_DECLARE_EXCEPTION(ETarnelAdminError, Exception);

// Platform errors that the callers of the original runtime relied on.
// Strict text-to-number conversion: "'%s' is not a valid integer value".
TARNEL_DECLARE_EXCEPTION(EConvertError, Exception);
// A file that cannot be created, opened, read or written.
TARNEL_DECLARE_EXCEPTION(EFileError, Exception);
// The per-user registry store cannot be read or written.
TARNEL_DECLARE_EXCEPTION(ERegistryException, Exception);

// The silent abort: a user's cancel. Hosts swallow it without a message.
class EAbort : public Exception {
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

// The text a person reads: our own errors give their message, others what() as UTF-8.
inline QString ExceptionMessage(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const Exception*>(&e))
        return own->message();
    return QString::fromUtf8(e.what());
}

} // namespace tarnel
