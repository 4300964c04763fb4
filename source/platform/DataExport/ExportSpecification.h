// An export specification: the settings of one export as name=value lines.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnel::platform {

struct ExportSpecification {
    QString TableType = QStringLiteral("teText"); // teText, teHTML, teXML; others are refused when run
    QString FileName;
    QString Separator = QStringLiteral(";");
    QString RecordSeparator = QStringLiteral("\r\n");
    QString TextQualifier = QStringLiteral("\"");
    bool Fixed = false;   // columns padded to a fixed width instead of separated
    bool AddTitle = true; // a first row of captions
    QString Header;       // text written before the rows
    QString Footer;       // text written after them
    QString CharacterSet; // empty or UTF-8: UTF-8; an ANSI set: Windows-1252
    int RowsPerFile = 0;  // 0: one file
    QString TableName;
    QString Layout;
    // Every setting as read, names as written; later lines win.
    QMap<QString, QString> Values;
    // Names this writer does not know, each once, in the order met.
    QStringList UnknownNames;

    // Reads name=value lines (names compared ignoring case). The settings end at the first line that is
    // neither a setting, a "[section]" line nor blank: what follows (a designer's diagram) is not read.
    static ExportSpecification Parse(const QByteArray& text);
};

} // namespace tarnel::platform
