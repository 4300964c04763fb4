#include "RegistryTextWriter.h"

#include "RegistryTextReader.h"

#include <QStringList>
#include <algorithm>

namespace tarnel::platform {

namespace {

QString HexList(const QByteArray& bytes)
{
    QStringList parts;
    parts.reserve(bytes.size());
    for (const char b : bytes)
        parts.append(QStringLiteral("%1").arg(static_cast<uint8_t>(b), 2, 16, QLatin1Char('0')));
    return parts.join(QLatin1Char(','));
}

// Values written as hex lists (AppendData writes plain strings and numbers).
QString FormatData(const RegValue& v)
{
    switch (v.type) {
    case RegValueType::String:
        // A text holding line breaks keeps its lines: its UTF-8 bytes and the terminating zero.
        return QStringLiteral("hex(1):") + HexList(v.text.toUtf8() + QByteArray(1, '\0'));
    case RegValueType::ExpandString:
        return QStringLiteral("hex(2):") + HexList(v.text.toUtf8() + QByteArray(1, '\0'));
    case RegValueType::DWord:
        return QStringLiteral("dword:%1").arg(v.dword, 8, 16, QLatin1Char('0'));
    case RegValueType::Binary:
        return QStringLiteral("hex:") + HexList(v.bytes);
    default:
        return QStringLiteral("hex(%1):").arg(static_cast<uint32_t>(v.type), 0, 16) + HexList(v.bytes);
    }
}

// A line kept as it stood. The reader takes one CR before each line break as part of the break, so a line
// (or a piece of a continued one) that itself ends in a CR is written with a CR LF break to read back whole.
void WriteKeptLine(QString& out, const QString& line)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = line.indexOf(QLatin1Char('\n'), start);
        const QStringView piece = QStringView(line).mid(start, end < 0 ? -1 : end - start);
        out += piece;
        if (piece.endsWith(QLatin1Char('\r')))
            out += QLatin1Char('\r');
        out += QLatin1Char('\n');
        if (end < 0)
            break;
        start = end + 1;
    }
    // Hex data still ending in a backslash stopped at a blank line or the end of the file; a blank line keeps
    // it from taking in the line written next.
    const qsizetype firstEnd = line.contains(QLatin1Char('\n')) ? line.indexOf(QLatin1Char('\n')) : line.size();
    if (QStringView(line).trimmed().endsWith(QLatin1Char('\\'))
        && IsHexValueLine(QStringView(line).left(firstEnd).trimmed().toString()))
        out += QLatin1Char('\n');
}

// The text between quotes, escaped, appended without a copy of its own: a store of many keys writes many.
void AppendQuoted(QString& out, const QString& s)
{
    out += QLatin1Char('"');
    if (!s.contains(QLatin1Char('\\')) && !s.contains(QLatin1Char('"'))) {
        out += s;
    } else {
        for (const QChar c : s) {
            if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
                out += QLatin1Char('\\');
            out += c;
        }
    }
    out += QLatin1Char('"');
}

void AppendData(QString& out, const RegValue& v)
{
    if (v.type == RegValueType::String && !HasControlChars(v.text)) {
        AppendQuoted(out, v.text);
    } else if (v.type == RegValueType::DWord) {
        static const char kDigits[] = "0123456789abcdef";
        char text[15] = {'d', 'w', 'o', 'r', 'd', ':'};
        for (int i = 0; i < 8; ++i)
            text[6 + i] = kDigits[(v.dword >> (28 - 4 * i)) & 0xF];
        out += QLatin1StringView(text, 14);
    } else {
        out += FormatData(v);
    }
}

void WriteKey(QString& out, const RegKeyNode& node, const QString& path)
{
    out += QLatin1Char('[') + path + QLatin1String("]\n");
    for (const auto& [name, v] : node.values) {
        if (name.isEmpty())
            out += QLatin1Char('@');
        else
            AppendQuoted(out, name);
        out += QLatin1Char('=');
        AppendData(out, v);
        out += QLatin1Char('\n');
    }
    for (const QString& line : node.kept)
        WriteKeptLine(out, line);
    out += QLatin1Char('\n');
    for (const auto& c : node.children)
        WriteKey(out, *c, path + QLatin1Char('\\') + c->name);
}

} // namespace

bool HasControlChars(const QString& s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

QByteArray WriteRegistryText(const RegKeyNode& root, const QString& rootName)
{
    QString out = QStringLiteral("REGEDIT4\n\n");
    for (const QString& line : root.preamble)
        WriteKeptLine(out, line);
    if (!root.preamble.empty())
        out += QLatin1Char('\n');
    if (!root.values.empty() || !root.kept.empty()) {
        WriteKey(out, root, rootName);
    } else {
        for (const auto& c : root.children)
            WriteKey(out, *c, rootName + QLatin1Char('\\') + c->name);
    }
    for (const QString& line : root.foreign)
        WriteKeptLine(out, line);
    return out.toUtf8();
}

} // namespace tarnel::platform
