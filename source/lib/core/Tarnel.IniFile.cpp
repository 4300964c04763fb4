#include "Tarnel.IniFile.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.Strings.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace tarnel {

namespace {

QString Trimmed(QStringView text)
{
    return TrimView(text).toString();
}

QString Unquoted(const QString& value)
{
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        return value.mid(1, value.size() - 2);
    return value;
}

} // namespace

TIniFile::TIniFile(QString fileName, TWriteMode mode) : m_fileName(std::move(fileName)), m_mode(mode)
{
    const QFileInfo info(m_fileName);
    if (!info.exists())
        return;
    if (info.isFile() && info.size() > kMaxFileBytes)
        throw EFileError(QStringLiteral("File \"%1\" is too large").arg(m_fileName));
    // Regular files only: a FIFO would block the reader, a device would never end.
    const QByteArray bytes = ReadLimitedFile(m_fileName, kMaxFileBytes);

    QStringList rows = DecodeFileText(bytes).split(QLatin1Char('\n'));
    if (!rows.isEmpty() && rows.back().isEmpty())
        rows.pop_back();
    for (QString& row : rows) {
        if (row.endsWith(QLatin1Char('\r')))
            row.chop(1);
        const QString t = Trimmed(row);
        if (t.startsWith(QLatin1Char('['))) {
            const qsizetype close = t.indexOf(QLatin1Char(']'));
            Section section;
            section.name = Trimmed(QStringView(t).mid(1, close < 0 ? -1 : close - 1));
            section.header = row;
            m_sections.push_back(std::move(section));
            continue;
        }
        Line line;
        line.text = row;
        if (!t.startsWith(QLatin1Char(';'))) {
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            if (eq > 0) {
                line.key = Trimmed(QStringView(t).left(eq));
                line.value = Trimmed(QStringView(t).mid(eq + 1));
            }
        }
        (m_sections.empty() ? m_preamble : m_sections.back().body).push_back(std::move(line));
    }
    for (Section& section : m_sections)
        IndexKeys(section);
    IndexSections();
}

void TIniFile::IndexKeys(Section& section)
{
    section.keys.clear();
    for (int i = 0; i < int(section.body.size()); ++i)
        if (!section.body[i].key.isEmpty()) {
            const QString folded = section.body[i].key.toCaseFolded();
            if (!section.keys.contains(folded)) // the first line of a name is the one read
                section.keys.insert(folded, i);
        }
}

void TIniFile::IndexSections()
{
    m_sectionIndex.clear();
    for (int i = int(m_sections.size()) - 1; i >= 0; --i) // the first section of a name wins
        if (!m_sections[i].name.isEmpty())
            m_sectionIndex.insert(m_sections[i].name.toCaseFolded(), i);
}

const TIniFile::Section* TIniFile::FindSection(const QString& section) const
{
    const auto it = m_sectionIndex.constFind(Trimmed(section).toCaseFolded());
    return it == m_sectionIndex.cend() ? nullptr : &m_sections[it.value()];
}

TIniFile::Section* TIniFile::FindSection(const QString& section)
{
    return const_cast<Section*>(std::as_const(*this).FindSection(section));
}

const TIniFile::Line* TIniFile::FindKey(const Section* section, const QString& key)
{
    if (!section)
        return nullptr;
    const auto it = section->keys.constFind(Trimmed(key).toCaseFolded());
    return it == section->keys.cend() ? nullptr : &section->body[it.value()];
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& fallback) const
{
    const Line* line = FindKey(FindSection(section), key);
    return line ? Unquoted(line->value) : fallback;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int fallback) const
{
    const QString value = ReadString(section, key, QString());
    return value.isEmpty() ? fallback : StrToIntDef(value, fallback);
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool fallback) const
{
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    const QString sectionName = Trimmed(section);
    const QString keyName = Trimmed(key);
    // A line break inside a value would start a forged key or section on the next line.
    QString flat = value;
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));

    Section* target = FindSection(sectionName);
    if (!target) {
        std::vector<Line>& last = m_sections.empty() ? m_preamble : m_sections.back().body;
        const bool endsBlank = m_sections.empty() ? (last.empty() || Trimmed(last.back().text).isEmpty())
                                                  : (!last.empty() && Trimmed(last.back().text).isEmpty());
        if (!endsBlank)
            last.push_back(Line{});
        Section added;
        added.name = sectionName;
        added.header = QLatin1Char('[') + sectionName + QLatin1Char(']');
        m_sections.push_back(std::move(added));
        IndexSections();
        target = &m_sections.back();
    }

    const auto it = target->keys.constFind(keyName.toCaseFolded());
    if (it != target->keys.cend()) {
        Line& line = target->body[it.value()]; // the name keeps the case it was written with
        line.value = Trimmed(flat);
        line.text = line.key + QLatin1Char('=') + flat;
    } else {
        Line line;
        line.key = keyName;
        line.value = Trimmed(flat);
        line.text = keyName + QLatin1Char('=') + flat;
        // After the section's last non-blank line, so the blank line before the next section stays; only
        // blank lines move, so the key index stays right.
        int at = int(target->body.size());
        while (at > 0 && Trimmed(target->body[at - 1].text).isEmpty())
            --at;
        target->body.insert(target->body.begin() + at, std::move(line));
        target->keys.insert(keyName.toCaseFolded(), at);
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
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const
{
    return FindKey(FindSection(section), key) != nullptr;
}

QStringList TIniFile::ReadSection(const QString& section) const
{
    QStringList keys;
    const Section* found = FindSection(section);
    if (!found)
        return keys;
    for (int i = 0; i < int(found->body.size()); ++i) {
        const QString& key = found->body[i].key;
        if (!key.isEmpty() && found->keys.value(key.toCaseFolded()) == i)
            keys << key;
    }
    return keys;
}

QStringList TIniFile::ReadSections() const
{
    QStringList sections;
    for (int i = 0; i < int(m_sections.size()); ++i) {
        const QString& name = m_sections[i].name;
        if (!name.isEmpty() && m_sectionIndex.value(name.toCaseFolded()) == i)
            sections << name;
    }
    return sections;
}

void TIniFile::EraseSection(const QString& section)
{
    const Section* found = FindSection(section);
    if (!found)
        return;
    m_sections.erase(m_sections.begin() + (found - m_sections.data()));
    IndexSections();
    Changed();
}

void TIniFile::DeleteKey(const QString& section, const QString& key)
{
    Section* found = FindSection(section);
    const Line* line = FindKey(found, key);
    if (!line)
        return;
    found->body.erase(found->body.begin() + (line - found->body.data()));
    IndexKeys(*found);
    Changed();
}

void TIniFile::Changed()
{
    if (m_mode == TWriteMode::Immediate)
        UpdateFile();
}

void TIniFile::UpdateFile()
{
    QString text;
    auto add = [&](const QString& line) {
        text += line;
        text += QLatin1String("\r\n");
    };
    for (const Line& line : m_preamble)
        add(line.text);
    for (const Section& section : m_sections) {
        add(section.header);
        for (const Line& line : section.body)
            add(line.text);
    }
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(m_fileName, file.errorString()));
    const QByteArray bytes = EncodeFileText(text);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_fileName, file.errorString()));
}

} // namespace tarnel
