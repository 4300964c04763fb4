// Console lines of dastrel: "<short date> <long time>:<ms>\t<text>".
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <functional>

namespace tarnel::dastrel {

// Writes one whole line to standard output (or to the sink a test installed): one time stamp, then the text
// with every control character made a blank, so nothing in it can start a line of its own.
void WriteConsoleLog(const QString& text);
// The same for the fields of a log entry: each field blanked, the fields joined by TABs.
void WriteConsoleLogFields(const QStringList& fields);

// Writes one whole line and closes the console: later lines are dropped. For the line of a stopped run.
void WriteLastConsoleLog(const QString& text);

// The time-stamp part of a console line, without the TAB: the locale's short date, a blank and its
// long time (no time at exactly midnight), then ":" and the milliseconds as three digits.
QString ConsoleTimeStamp(const QDateTime& when, const QLocale& locale);

// Writes raw bytes to the console whole and in order; every console line goes through here. Bytes that
// follow others within a few milliseconds are gathered and written together a few milliseconds later; all
// of it is written before the program ends through exit().
void WriteConsole(const QByteArray& bytes);
// Writes whatever is gathered now: before the process ends any other way than through exit().
void FlushConsole();

// Tests redirect the console; an empty function restores standard output.
void SetConsoleSink(std::function<void(const QByteArray&)> sink);

} // namespace tarnel::dastrel
