/*
 * Turns the text of an export specification into typed settings in two passes. The first goes line
 * by line, checks the raw bytes before decoding them, and stores each setting twice: under its
 * name as written, for the caller, and under the upper-case name, for lookup. The second fills the
 * fields from the upper-case map, falling back to a default where a name is absent. Bad values
 * raise no error here; they become false, 0 or plain text.
 */
#include "ExportSpecification.h"

#include "Tarnel.Encoding.h"

#include <QRegularExpression>

namespace tarnel::platform {

namespace {

// "#9", "#13#10" or the text itself; the Windows library wrote control characters by their codes.
QString CharacterCodes(const QString& value)
{
    // The whole value must consist of codes: "#9;" or "#1234" stays literal text.
    static const QRegularExpression codes(QStringLiteral("^(#\\d{1,3})+$"));
    if (!codes.match(value).hasMatch())
        return value;
    QString out;
    // "#13#10" splits into an empty part, "13" and "10". The empty one is skipped, or it would add
    // a null character.
    for (const QString& part : value.split(QLatin1Char('#'), Qt::SkipEmptyParts))
        out += QChar(part.toInt());
    return out;
}

bool BooleanOf(const QString& value)
{
    // Whatever is not listed counts as false, an empty value included.
    return value.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1")
           || value.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0;
}

bool IsSettingLine(const QString& line, QString& name, QString& value)
{
    // The value is everything after the first "=", blanks and further "=" included: "A=B=C" gives
    // "A" and "B=C".
    static const QRegularExpression setting(QStringLiteral("^\\s*([A-Za-z_][A-Za-z0-9_.]*)\\s*=(.*)$"));
    const auto m = setting.match(line);
    if (!m.hasMatch())
        return false;
    name = m.captured(1);
    value = m.captured(2);
    return true;
}

} // namespace

ExportSpecification ExportSpecification::Parse(const QByteArray& text)
{
    ExportSpecification spec;
    QMap<QString, QString> byUpperName;
    for (QByteArray raw : text.split('\n')) {
        // Only one CR is taken off; a second one counts as a control byte below and ends the
        // reading.
        if (raw.endsWith('\r'))
            raw.chop(1);
        // Bytes no text line holds mark the end of the settings.
        bool binary = false;
        // Without the cast, bytes from 0x80 up, as in accented letters, would be negative where
        // char is signed and pass for control characters.
        for (const char c : raw)
            if ((uchar(c) < 0x20 && c != '\t') || c == 0x7F)
                binary = true;
        if (binary)
            break;
        const QString line = DecodeFileText(raw);
        if (line.trimmed().isEmpty()
            || (line.trimmed().startsWith(QLatin1Char('[')) && line.trimmed().endsWith(QLatin1Char(']'))))
            continue;
        QString name;
        QString value;
        if (!IsSettingLine(line, name, value))
            break;
        spec.Values.insert(name, value);
        // "Header=a" followed by "HEADER=b" leaves two entries in Values but one here, holding
        // "b".
        byUpperName.insert(name.toUpper(), value);

        static const QStringList kKnown = {
            QStringLiteral("TABLETYPE"),       QStringLiteral("FILENAME"),      QStringLiteral("SEPARATOR"),
            QStringLiteral("RECORDSEPARATOR"), QStringLiteral("TEXTQUALIFIER"), QStringLiteral("FIXED"),
            QStringLiteral("ADDTITLE"),        QStringLiteral("HEADER"),        QStringLiteral("FOOTER"),
            QStringLiteral("CHARACTERSET"),    QStringLiteral("ROWSPERFILE"),   QStringLiteral("TABLENAME"),
            QStringLiteral("LAYOUT"),
        };
        if (!kKnown.contains(name.toUpper()) && !spec.UnknownNames.contains(name, Qt::CaseInsensitive))
            spec.UnknownNames << name;
    }
    const auto get = [&](const char* n, const QString& fallback) {
        const auto it = byUpperName.find(QLatin1String(n));
        // A setting present but empty beats the fallback: "TextQualifier=" switches quoting off.
        return it == byUpperName.end() ? fallback : *it;
    };
    spec.TableType = get("TABLETYPE", spec.TableType).trimmed();
    spec.FileName = get("FILENAME", spec.FileName).trimmed();
    // Not trimmed, as a blank can itself be the separator.
    spec.Separator = CharacterCodes(get("SEPARATOR", spec.Separator));
    spec.RecordSeparator = CharacterCodes(get("RECORDSEPARATOR", spec.RecordSeparator));
    spec.TextQualifier = CharacterCodes(get("TEXTQUALIFIER", spec.TextQualifier));
    spec.Fixed = BooleanOf(get("FIXED", QStringLiteral("False")).trimmed());
    spec.AddTitle = BooleanOf(get("ADDTITLE", QStringLiteral("True")).trimmed());
    // Header and footer are taken literally: blanks stay and "#13#10" is not translated.
    spec.Header = get("HEADER", {});
    spec.Footer = get("FOOTER", {});
    spec.CharacterSet = get("CHARACTERSET", {}).trimmed();
    // Text that is no number gives 0 and negatives are raised to 0, so both mean one file.
    spec.RowsPerFile = qMax(0, get("ROWSPERFILE", QStringLiteral("0")).trimmed().toInt());
    spec.TableName = get("TABLENAME", {}).trimmed();
    spec.Layout = get("LAYOUT", {}).trimmed();
    return spec;
}

} // namespace tarnel::platform
