/*
 * Loads an INI file into a list of lines, answers lookups from that list and writes the whole list
 * back. Each line keeps its raw text beside the parsed section, key and value, so comments, blank
 * lines and rows that do not parse survive a rewrite. A lookup first gets a span of line indexes
 * from FindSection and then searches it with FindKey; an edit that inserts or erases lines makes
 * earlier spans stale. Edits end in Changed, which saves at once in Immediate mode; otherwise the
 * caller has to call UpdateFile.
 */
#include "Tarnel.IniFile.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Strings.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace tarnel {

namespace {

// Cuts every character up to and including the space from both ends, control characters too.
// Unlike QString::trimmed it keeps a non-breaking space.
QString Trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= ' ')
        ++begin;
    while (end > begin && text[end - 1].unicode() <= ' ')
        --end;
    return text.mid(begin, end - begin).toString();
}

bool SameName(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// Takes off one pair of equal quotes. The size check keeps a lone quote character, which is its
// own first and last, as it is.
QString Unquoted(const QString& value)
{
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        return value.mid(1, value.size() - 2);
    return value;
}

}  // namespace

// A file that does not exist gives an empty list and no error; one that cannot be opened or
// exceeds kMaxFileBytes throws EFileError.
TIniFile::TIniFile(QString fileName, TWriteMode mode) : m_fileName(std::move(fileName)), m_mode(mode)
{
    QFile file(m_fileName);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(m_fileName, file.errorString()));
    if (file.size() > kMaxFileBytes)
        throw EFileError(QStringLiteral("File \"%1\" is too large").arg(m_fileName));
    // Asks for one byte more than allowed, so a file that grew after the size check, or reported
    // too small a size, is still noticed.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        throw EFileError(QStringLiteral("File \"%1\" is too large").arg(m_fileName));

    const QString text = DecodeFileText(bytes);
    QStringList rows = text.split(QLatin1Char('\n'));
    // The line break at the end of the file yields an empty last row: "a=1\r\n" splits into
    // "a=1\r" and "". Kept, it would add a blank line with every save.
    if (!rows.isEmpty() && rows.back().isEmpty())
        rows.pop_back();
    m_lines.reserve(rows.size());
    for (QString& row : rows) {
        if (row.endsWith(QLatin1Char('\r')))
            row.chop(1);
        Line line;
        line.text = row;
        const QString t = Trimmed(row);
        if (t.startsWith(QLatin1Char('['))) {
            const qsizetype close = t.indexOf(QLatin1Char(']'));
            // A header without its closing bracket is accepted: "[Main" and "[Main] x" both name
            // the section Main.
            line.section = Trimmed(QStringView(t).mid(1, close < 0 ? -1 : close - 1));
            if (line.section.isEmpty())
                line.section = QStringLiteral("[");  // a header without a name matches no section
        } else if (!t.startsWith(QLatin1Char(';'))) {
            // The first equals sign divides: "a = b=c" gives the key a and the value "b=c". Rows
            // without one, or starting with one, get no key and stay as mere text.
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            if (eq > 0) {
                line.key = Trimmed(QStringView(t).left(eq));
                line.value = Trimmed(QStringView(t).mid(eq + 1));
            }
        }
        m_lines.push_back(std::move(line));
    }
}

// The span runs from the header to the next header of any name, or to the end of the list; header
// stays negative when nothing matches. With [A] at 0, a key at 1 and [B] at 2, A has header 0 and
// end 2. Of several sections with the same name only the first is found.
TIniFile::SectionSpan TIniFile::FindSection(const QString& section) const
{
    SectionSpan span;
    const QString name = Trimmed(section);
    for (int i = 0; i < int(m_lines.size()); ++i) {
        if (span.header < 0) {
            if (!m_lines[i].section.isEmpty() && SameName(m_lines[i].section, name))
                span.header = i;
        } else if (!m_lines[i].section.isEmpty()) {
            span.end = i;
            return span;
        }
    }
    if (span.header >= 0)
        span.end = int(m_lines.size());
    return span;
}

// Of duplicate keys the first in the span wins; a section that was not found gives -1.
int TIniFile::FindKey(const SectionSpan& span, const QString& key) const
{
    if (span.header < 0)
        return -1;
    const QString name = Trimmed(key);
    for (int i = span.header + 1; i < span.end; ++i)
        if (!m_lines[i].key.isEmpty() && SameName(m_lines[i].key, name))
            return i;
    return -1;
}

// The fallback stands for a missing key only: a key with nothing after the equals sign reads as an
// empty string.
QString TIniFile::ReadString(const QString& section, const QString& key, const QString& fallback) const
{
    const int i = FindKey(FindSection(section), key);
    return i < 0 ? fallback : Unquoted(m_lines[i].value);
}

// Here an empty value counts as missing and gives the fallback, unlike in ReadString.
int TIniFile::ReadInteger(const QString& section, const QString& key, int fallback) const
{
    const QString value = ReadString(section, key, QString());
    return value.isEmpty() ? fallback : StrToIntDef(value, fallback);
}

// A stored number other than 0 reads as true.
bool TIniFile::ReadBool(const QString& section, const QString& key, bool fallback) const
{
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

// Replaces the key's line in place, or adds the key to its section, which is created at the end of
// the file when missing.
void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    const QString sectionName = Trimmed(section);
    const QString keyName = Trimmed(key);
    SectionSpan span = FindSection(sectionName);
    if (span.header < 0) {
        // Sets the new section off with a blank line, unless the file is empty or already ends
        // with one.
        if (!m_lines.empty() && !Trimmed(m_lines.back().text).isEmpty())
            m_lines.push_back(Line{});
        Line header;
        header.text = QLatin1Char('[') + sectionName + QLatin1Char(']');
        header.section = sectionName;
        m_lines.push_back(header);
        // The span of the new, still empty section: FindKey finds nothing in it and the key goes
        // right below the header.
        span.header = int(m_lines.size()) - 1;
        span.end = int(m_lines.size());
    }
    // A line break inside a value would start a forged key or section on the next line.
    QString flat = value;
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    Line line;
    // Trimmed as the constructor would do it, so a read now and a read after reloading agree.
    line.value = Trimmed(flat);
    const int existing = FindKey(span, keyName);
    if (existing >= 0) {
        line.key = m_lines[existing].key;  // the name keeps the case it was written with
        line.text = line.key + QLatin1Char('=') + flat;
        m_lines[existing] = line;
    } else {
        line.key = keyName;
        line.text = line.key + QLatin1Char('=') + flat;
        // After the section's last non-blank line, so the blank line before the next section stays.
        int at = span.end;
        // With the header at 3, keys at 4 and 5, a blank line at 6 and the next header at 7, this
        // goes from 7 back to 6. It stops below the header when the section holds only blank
        // lines.
        while (at > span.header + 1 && Trimmed(m_lines[at - 1].text).isEmpty())
            --at;
        m_lines.insert(m_lines.begin() + at, line);
    }
    Changed();
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value)
{
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool TIniFile::SectionExists(const QString& section) const
{
    return FindSection(section).header >= 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const
{
    return FindKey(FindSection(section), key) >= 0;
}

// Gives the keys in file order, duplicates once and in their first spelling.
QStringList TIniFile::ReadSection(const QString& section) const
{
    QStringList keys;
    const SectionSpan span = FindSection(section);
    if (span.header < 0)
        return keys;
    for (int i = span.header + 1; i < span.end; ++i) {
        const QString& key = m_lines[i].key;
        if (key.isEmpty())
            continue;
        if (std::none_of(keys.cbegin(), keys.cend(), [&](const QString& k) { return SameName(k, key); }))
            keys << key;
    }
    return keys;
}

QStringList TIniFile::ReadSections() const
{
    QStringList sections;
    for (const Line& line : m_lines) {
        // "[" is the constructor's mark for a header without a name.
        if (line.section.isEmpty() || line.section == QLatin1String("["))
            continue;
        if (std::none_of(sections.cbegin(), sections.cend(), [&](const QString& s) { return SameName(s, line.section); }))
            sections << line.section;
    }
    return sections;
}

// Removes the header and all up to the next header, comments and blank lines included; a second
// section of the same name stays.
void TIniFile::EraseSection(const QString& section)
{
    const SectionSpan span = FindSection(section);
    if (span.header < 0)
        return;
    m_lines.erase(m_lines.begin() + span.header, m_lines.begin() + span.end);
    Changed();
}

void TIniFile::DeleteKey(const QString& section, const QString& key)
{
    const int i = FindKey(FindSection(section), key);
    if (i < 0)
        return;
    m_lines.erase(m_lines.begin() + i);
    Changed();
}

// In Immediate mode a failed save throws out of the edit that called this, with m_lines already
// changed.
void TIniFile::Changed()
{
    if (m_mode == TWriteMode::Immediate)
        UpdateFile();
}

// Ends every line with CR LF, whatever the file used before.
void TIniFile::UpdateFile()
{
    QString text;
    for (const Line& line : m_lines) {
        text += line.text;
        text += QLatin1String("\r\n");
    }
    // QSaveFile writes to a temporary file that replaces the real one on commit, so a failed write
    // leaves the old contents in place.
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(m_fileName, file.errorString()));
    const QByteArray bytes = EncodeFileText(text);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_fileName, file.errorString()));
}

}  // namespace tarnel
