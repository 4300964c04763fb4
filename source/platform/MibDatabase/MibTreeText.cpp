/*
 * Escapes fields for, and reads back, the tab-separated records that the parser helper writes to
 * its standard output. The reader cuts the text at line feeds, splits each line at tabs and only
 * then undoes the escapes, so a tab or line feed inside a description is not taken for a
 * separator. A malformed record raises ETarnelError with its line number, while an answer that
 * merely stops early is returned without Complete being set, along with what was read up to there.
 */
#include "MibTreeText.h"

#include "Tarnel.Exceptions.h"

#include <QList>

namespace tarnel::platform {

namespace {

[[noreturn]] void Unreadable(qsizetype line, const QString& why)
{
    throw ETarnelError(QStringLiteral("The MIB parser's answer cannot be read (line %1: %2)").arg(line).arg(why));
}

// Undoes EscapeMibField: a backslash followed by "t" becomes one tab. An escape that
// EscapeMibField does not write fails the whole answer.
QByteArray Unescape(QByteArrayView field, qsizetype line)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the escaped character, so the second backslash of a pair is not read as the
        // start of another escape.
        if (++i >= field.size())
            Unreadable(line, QStringLiteral("a lone \"\\\""));
        switch (field[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            Unreadable(line, QStringLiteral("an unknown escape"));
        }
    }
    return out;
}

bool IsDottedOid(QByteArrayView oid)
{
    if (oid.isEmpty() || oid.front() == '.' || oid.back() == '.')
        return false;
    char previous = '.';
    for (const char c : oid) {
        // Two dots in a row fail here: in "1..3" the second dot finds a dot as previous.
        if (c == '.' ? previous == '.' : (c < '0' || c > '9'))
            return false;
        previous = c;
    }
    return true;
}

int SmallNumber(QByteArrayView text, int limit, qsizetype line)
{
    bool ok = false;
    const int n = text.toByteArray().toInt(&ok);
    // The limit is exclusive: with three files, 0 to 2 pass. Empty or overflowing text leaves ok
    // false and is refused too.
    if (!ok || n < 0 || n >= limit)
        Unreadable(line, QStringLiteral("a number out of range"));
    return n;
}

QList<QByteArrayView> Fields(QByteArrayView line)
{
    QList<QByteArrayView> out;
    qsizetype start = 0;
    // Runs one step past the last character so that the line's end closes the last field. An empty
    // line thus gives one empty field, and the caller may take front() unchecked.
    for (qsizetype i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == '\t') {
            out.append(line.sliced(start, i - start));
            start = i + 1;
        }
    return out;
}

} // namespace

// The backslash is escaped as well, so a backslash and "t" standing in a description do not come
// back as a tab.
QByteArray EscapeMibField(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (const char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

MibTreeText ReadMibTreeText(const QByteArray& text, int fileCount)
{
    if (text.size() > kMaxMibTreeBytes)
        throw ETarnelError(QStringLiteral("The MIB parser's answer is larger than %1 bytes").arg(kMaxMibTreeBytes));
    MibTreeText out;
    qsizetype lineNumber = 0;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            break; // an unfinished last line: the helper stopped in it
        const QByteArrayView line = QByteArrayView(text).sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (out.Complete)
            Unreadable(lineNumber, QStringLiteral("text after the end"));
        const QList<QByteArrayView> f = Fields(line);
        const QByteArrayView kind = f.front();
        if (kind == "." && f.size() == 1) {
            out.Complete = true;
        } else if (kind == "W" && f.size() == 1) {
            out.Walking = true;
        } else if (kind == "F" && f.size() == 2 && !out.Walking) {
            // The latest start wins. The helper flushes this record before it reads the file, so
            // if it dies there, this is the file it died on.
            out.LastStarted = SmallNumber(f[1], fileCount, lineNumber);
        } else if (kind == "E" && f.size() == 3) {
            out.Refused.emplace_back(SmallNumber(f[1], fileCount, lineNumber),
                                     QString::fromUtf8(Unescape(f[2], lineNumber)));
        } else if ((kind == "O" && f.size() == 8) || (kind == "L" && f.size() == 3)) {
            if (!IsDottedOid(f[1]))
                Unreadable(lineNumber, QStringLiteral("an OID that is no dotted number"));
            // Checked before the insert, so Labels cannot grow past the limit.
            if (out.Labels.size() >= qsizetype(kMaxMibNodes))
                Unreadable(lineNumber, QStringLiteral("more than %1 nodes").arg(kMaxMibNodes));
            const QString oid = QString::fromLatin1(f[1]);
            const QString label = QString::fromLatin1(Unescape(f[2], lineNumber));
            out.Labels.insert(oid, label);
            if (kind == "O") {
                MibNode n;
                n.Oid = oid;
                n.Label = label;
                n.ValueType = SmallNumber(f[3], 256, lineNumber);
                n.Access = SmallNumber(f[4], 256, lineNumber);
                n.Status = SmallNumber(f[5], 256, lineNumber);
                n.Syntax = QString::fromLatin1(Unescape(f[6], lineNumber));
                n.Description = QString::fromUtf8(Unescape(f[7], lineNumber));
                out.Nodes.push_back(std::move(n));
            }
        } else {
            Unreadable(lineNumber, QStringLiteral("an unknown record"));
        }
    }
    // The loop leaves at an unfinished line before it tests Complete, so unterminated text after
    // the "." record is caught here.
    if (out.Complete && start < text.size())
        Unreadable(lineNumber + 1, QStringLiteral("text after the end"));
    return out;
}

} // namespace tarnel::platform
