/*
 * Loads an INI file into one text plus an ordered list of line references, and answers reads and
 * writes through two hash tables, one from section name to header line and one from key name
 * within a section to its line. A read finds the section, then the key, then parses that line
 * again, so no parsed values are stored. A write changes or inserts a single line and adjusts the
 * tables in place, while a removal rebuilds them. Header positions stay in ascending order because
 * section lookups search them by bisection.
 */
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

// Removes just one pair, and only when both ends carry the same quote: "'x'" gives 'x', while a
// lone quote character fails the length test and stays.
QString Unquoted(QStringView value)
{
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        return value.mid(1, value.size() - 2).toString();
    return value.toString();
}

bool IsBlank(QStringView line)
{
    return TrimView(line).isEmpty();
}

// The opening bracket alone decides; a closing one is not required. KeyOf rejects the same lines,
// so a header with "=" in it is not taken for a key.
bool IsHeader(QStringView line)
{
    return TrimView(line).startsWith(QLatin1Char('['));
}

bool SameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A hash that agrees with SameName: equal ignoring case means equal hashes.
uint32_t FoldedHash(QStringView text, size_t seed)
{
    // Sections are hashed with seed 0 and keys with their section index + 1, so the same key name
    // in two sections normally lands in different slots of the one key table.
    size_t h = 1469598103934665603ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (c < 0x80) { // ASCII folds to its lower case
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
        } else {
            // A surrogate pair is folded as one code point, and the extra step of i consumes its
            // second half.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
                c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text[++i].unicode());
            c = QChar::toCaseFolded(c);
        }
        h = (h ^ c) * 1099511628211ull;
    }
    // Probe takes its first slot from the low bits, so the high bits are mixed into them.
    return static_cast<uint32_t>(h ^ (h >> 29));
}

// The slot holding the line that match accepts, or the empty slot where such a line would go.
template <typename Match> size_t Probe(const std::vector<uint32_t>& cells, uint32_t hash, Match match)
{
    // The mask works only because table sizes are powers of two. The loop has no other end than a
    // match or an empty slot, which MakeRoom guarantees by leaving at least half the cells free.
    const size_t mask = cells.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t v = cells[i];
        if (v == 0 || match(v - 1))
            return i;
    }
}

// Smallest power of two, from 16 up, that leaves the entries at most half of it: 8 entries fit in
// 16 cells, 9 need 32.
size_t TableSizeFor(size_t entries)
{
    size_t size = 16;
    while (size < entries * 2)
        size *= 2;
    return size;
}

// Keeps the table at most half full; hashOf gives the hash of a stored line.
template <typename Table, typename HashOf> void MakeRoom(Table& table, HashOf hashOf)
{
    // Tests for one entry more than stored, so it has to run before the slot is probed: growing
    // afterwards would make that slot meaningless. With 16 cells the eighth entry still fits and
    // the ninth moves all to 32.
    if ((table.count + 1) * 2 <= table.cells.size())
        return;
    std::vector<uint32_t> old = std::move(table.cells);
    table.cells.assign(TableSizeFor(table.count + 1), 0);
    const size_t mask = table.cells.size() - 1;
    for (const uint32_t v : old) {
        if (v == 0)
            continue;
        // Stored names are already distinct, so refilling needs just the hash kept with each line
        // and the next free cell, without any name comparison.
        size_t i = hashOf(v - 1) & mask;
        while (table.cells[i] != 0)
            i = (i + 1) & mask;
        table.cells[i] = v;
    }
}

} // namespace

TIniFile::TIniFile(QString fileName, TWriteMode mode) : m_fileName(std::move(fileName)), m_mode(mode)
{
    // Needed before the early return below: a missing file still gets lookups and writes, and
    // Probe cannot work on a table without cells.
    Reindex(); // the lookup tables are never empty
    const QFileInfo info(m_fileName);
    if (!info.exists())
        return;
    // The limit also keeps offsets and lengths clear of the kAdded bit: 64 MiB is 67108864, far
    // below 2147483648.
    if (info.isFile() && info.size() > kMaxFileBytes)
        throw EFileError(QStringLiteral("File \"%1\" is too large").arg(m_fileName));
    // Regular files only: a FIFO would block the reader, a device would never end.
    m_text = DecodeFileText(ReadLimitedFile(m_fileName, kMaxFileBytes));

    const qsizetype n = m_text.size();
    // Room for a few written keys as well: growing the list would briefly hold it twice.
    const auto breaks = static_cast<size_t>(m_text.count(QLatin1Char('\n')));
    m_lines.reserve(breaks + breaks / 64 + 64);
    qsizetype start = 0;
    const auto addLine = [&](qsizetype end) {
        if (end > start && m_text[end - 1] == QLatin1Char('\r'))
            --end;
        m_lines.push_back(LineRef{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
    };
    // Splits at LF, and addLine drops a CR before it. "[A]\r\nx=1\r\n" gives the ranges (0, 3) and
    // (5, 3); start then equals n, so the final line break does not produce an empty third line.
    for (qsizetype i = 0; i < n; ++i) {
        if (m_text[i] == QLatin1Char('\n')) {
            addLine(i);
            start = i + 1;
        }
    }
    if (start < n)
        addLine(n);
    Reindex();
}

// The view points into m_text or into an entry of m_added, so it must not be used after that entry
// is overwritten.
QStringView TIniFile::LineText(size_t line) const
{
    const LineRef& r = m_lines[line];
    if (r.len & kAdded)
        return m_added[r.pos];
    return QStringView(m_text).mid(r.pos, r.len);
}

// Splits at the first "=", so "k = a=b" gives "k" and "a=b". A line without "=", or with nothing
// before it, is no key; key and value are then left untouched.
bool TIniFile::KeyOf(size_t line, QStringView& key, QStringView& value) const
{
    const QStringView t = TrimView(LineText(line));
    if (t.isEmpty() || t.front() == QLatin1Char('[') || t.front() == QLatin1Char(';'))
        return false;
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return false;
    key = TrimView(t.left(eq));
    value = TrimView(t.mid(eq + 1));
    return true;
}

// Expects a header line. Text after the first "]" is ignored, and without one the rest of the line
// is the name: "[ Main ] x" and "[Main" both give "Main".
QStringView TIniFile::SectionNameOf(size_t line) const
{
    const QStringView t = TrimView(LineText(line));
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    return TrimView(close < 0 ? t.mid(1) : t.mid(1, close - 1));
}

qsizetype TIniFile::SectionOfLine(size_t line) const
{
    const auto it = std::upper_bound(m_headers.begin(), m_headers.end(), line);
    return (it - m_headers.begin()) - 1;
}

size_t TIniFile::SectionEnd(qsizetype section) const
{
    return size_t(section) + 1 < m_headers.size() ? m_headers[size_t(section) + 1] : m_lines.size();
}

// The header must already be in m_headers. Its hash is stored before the table is touched, since a
// later MakeRoom places the line by that stored value.
void TIniFile::IndexSection(qsizetype section)
{
    const size_t header = m_headers[size_t(section)];
    const QStringView name = SectionNameOf(header);
    if (name.isEmpty()) // a header without a name, which no lookup finds
        return;
    const uint32_t hash = FoldedHash(name, 0);
    m_lines[header].hash = hash;
    MakeRoom(m_sectionTable, [this](size_t line) { return m_lines[line].hash; });
    const size_t slot = Probe(m_sectionTable.cells, hash, [&](size_t line) {
        return m_lines[line].hash == hash && SameName(SectionNameOf(line), name);
    });
    if (m_sectionTable.cells[slot] == 0) { // the first section of a name is the one found
        m_sectionTable.cells[slot] = static_cast<uint32_t>(header + 1);
        ++m_sectionTable.count;
    }
}

// Expects the line to be in m_lines and the section in m_headers already, because IsKeyAt works
// out the section of stored lines from their positions.
void TIniFile::IndexKey(size_t line, qsizetype section, QStringView key)
{
    const uint32_t hash = FoldedHash(key, size_t(section) + 1);
    m_lines[line].hash = hash;
    MakeRoom(m_keyTable, [this](size_t l) { return m_lines[l].hash; });
    const size_t slot = Probe(m_keyTable.cells, hash, [&](size_t l) { return IsKeyAt(l, hash, section, key); });
    if (m_keyTable.cells[slot] == 0) { // the first line of a name is the one read
        m_keyTable.cells[slot] = static_cast<uint32_t>(line + 1);
        ++m_keyTable.count;
    }
}

// Headers are collected first, since SectionEnd and IsKeyAt depend on the complete list. Going
// through the lines in file order is what lets the first of several equal names win. Lines before
// the first header are not indexed.
void TIniFile::Reindex()
{
    m_headers.clear();
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (IsHeader(LineText(i)))
            m_headers.push_back(static_cast<uint32_t>(i));
    // The tables grow with the distinct names they hold, which may be far fewer than the lines.
    m_sectionTable = LineTable{std::vector<uint32_t>(TableSizeFor(0), 0), 0};
    m_keyTable = LineTable{std::vector<uint32_t>(TableSizeFor(0), 0), 0};
    for (size_t s = 0; s < m_headers.size(); ++s) {
        IndexSection(qsizetype(s));
        for (size_t i = m_headers[s] + 1; i < SectionEnd(qsizetype(s)); ++i) {
            QStringView k, v;
            if (KeyOf(i, k, v))
                IndexKey(i, qsizetype(s), k);
        }
    }
}

// Entries are appended and not removed, even when their line is erased, because each LineRef holds
// its index into this list.
uint32_t TIniFile::AddText(const QString& text)
{
    m_added.push_back(text);
    return static_cast<uint32_t>(m_added.size() - 1);
}

// The new line starts with hash 0 and in neither table; a caller adding a header or key has to
// index it afterwards.
void TIniFile::InsertLine(size_t at, const QString& text)
{
    m_lines.insert(m_lines.begin() + qsizetype(at), LineRef{AddText(text), kAdded});
    if (at + 1 == m_lines.size())
        return;
    // Lines after it move down one; what the tables and headers hold of them moves too.
    for (uint32_t& h : m_headers)
        if (h >= at)
            ++h;
    for (LineTable* table : {&m_sectionTable, &m_keyTable})
        for (uint32_t& v : table->cells)
            if (v != 0 && v - 1 >= at)
                ++v;
}

bool TIniFile::IsKeyAt(size_t line, uint32_t hash, qsizetype section, QStringView key) const
{
    // The hash comparison comes first because it needs no text. The section is checked as well,
    // since equal hashes do not prove that two keys share a section.
    if (m_lines[line].hash != hash || SectionOfLine(line) != section)
        return false;
    QStringView k, v;
    return KeyOf(line, k, v) && SameName(k, key);
}

qsizetype TIniFile::FindSection(const QString& section) const
{
    const QStringView name = TrimView(section);
    if (name.isEmpty() || m_headers.empty())
        return -1;
    const uint32_t hash = FoldedHash(name, 0);
    const size_t slot = Probe(m_sectionTable.cells, hash, [&](size_t line) {
        return m_lines[line].hash == hash && SameName(SectionNameOf(line), name);
    });
    const uint32_t v = m_sectionTable.cells[slot];
    if (v == 0)
        return -1;
    // The table gives a line number; its position in m_headers is the section index the other
    // methods expect.
    return std::lower_bound(m_headers.begin(), m_headers.end(), v - 1) - m_headers.begin();
}

// Accepts the -1 of a failed FindSection, so callers can chain the two without a check between
// them.
qsizetype TIniFile::FindKey(qsizetype section, const QString& key) const
{
    if (section < 0)
        return -1;
    const QStringView name = TrimView(key);
    const uint32_t hash = FoldedHash(name, size_t(section) + 1);
    const size_t slot = Probe(m_keyTable.cells, hash, [&](size_t l) { return IsKeyAt(l, hash, section, name); });
    const uint32_t v = m_keyTable.cells[slot];
    return v == 0 ? -1 : qsizetype(v) - 1;
}

// The fallback is for a missing key only: "k=" is present and reads as an empty string.
QString TIniFile::ReadString(const QString& section, const QString& key, const QString& fallback) const
{
    const qsizetype line = FindKey(FindSection(section), key);
    if (line < 0)
        return fallback;
    QStringView k, v;
    KeyOf(size_t(line), k, v);
    return Unquoted(v);
}

// Unlike ReadString, an empty value counts as absent here and gives the fallback.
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
    // Each break character becomes one space, so a CR LF pair leaves two.
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // A read trims the value and drops one pair of enclosing quotes: a value that would lose either is
    // written inside quotes of its own, so it reads back as it was.
    if (TrimView(flat).size() != flat.size() || Unquoted(flat).size() != flat.size())
        flat = QLatin1Char('"') + flat + QLatin1Char('"');

    qsizetype target = FindSection(sectionName);
    if (target < 0) {
        // A new section goes to the end of the file behind a blank line, which is added unless the
        // file is empty or already ends in one.
        const bool endsBlank = m_headers.empty()
                                   ? (m_lines.empty() || IsBlank(LineText(m_lines.size() - 1)))
                                   : (m_lines.size() - 1 > m_headers.back() && IsBlank(LineText(m_lines.size() - 1)));
        if (!endsBlank)
            InsertLine(m_lines.size(), QString());
        InsertLine(m_lines.size(), QLatin1Char('[') + sectionName + QLatin1Char(']'));
        // The header is the last line, so appending its index keeps m_headers ascending, and
        // earlier sections keep the indices their key hashes were seeded with.
        m_headers.push_back(static_cast<uint32_t>(m_lines.size() - 1));
        target = qsizetype(m_headers.size()) - 1;
        IndexSection(target);
    }

    const qsizetype found = FindKey(target, keyName);
    if (found >= 0) {
        QStringView k, v;
        KeyOf(size_t(found), k, v);
        const QString text = k.toString() + QLatin1Char('=') + flat; // the name keeps the case it was written with
        // The line keeps its position, name and hash, so the tables stay valid. A line already in
        // m_added is overwritten there; one from the file gets a new entry and m_text stays as
        // read.
        LineRef& r = m_lines[size_t(found)];
        if (r.len & kAdded)
            m_added[r.pos] = text;
        else
            r = LineRef{AddText(text), kAdded, r.hash};
    } else {
        // After the section's last non-blank line, so the blank line before the next section stays.
        size_t at = SectionEnd(target);
        while (at > m_headers[size_t(target)] + 1 && IsBlank(LineText(at - 1)))
            --at;
        InsertLine(at, keyName + QLatin1Char('=') + flat);
        QStringView k, v;
        if (KeyOf(at, k, v))
            IndexKey(at, target, k);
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
    return FindSection(section) >= 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const
{
    return FindKey(FindSection(section), key) >= 0;
}

// A name repeated in the section is listed once, at its first line, since FindKey returns that
// line and the later ones fail the comparison.
QStringList TIniFile::ReadSection(const QString& section) const
{
    QStringList keys;
    const qsizetype found = FindSection(section);
    if (found < 0)
        return keys;
    for (size_t i = m_headers[size_t(found)] + 1; i < SectionEnd(found); ++i) {
        QStringView k, v;
        if (KeyOf(i, k, v)) {
            const QString name = k.toString();
            if (FindKey(found, name) == qsizetype(i))
                keys << name;
        }
    }
    return keys;
}

// Leaves out headers without a name and later sections repeating an earlier name, whose keys no
// lookup by name reaches.
QStringList TIniFile::ReadSections() const
{
    QStringList sections;
    for (size_t s = 0; s < m_headers.size(); ++s) {
        const QString name = SectionNameOf(m_headers[s]).toString();
        if (!name.isEmpty() && FindSection(name) == qsizetype(s))
            sections << name;
    }
    return sections;
}

// Removes the header and everything up to the next one, comments and blank lines included, for the
// first section of that name only. A later section of the same name is then the one found.
void TIniFile::EraseSection(const QString& section)
{
    const qsizetype found = FindSection(section);
    if (found < 0)
        return;
    m_lines.erase(m_lines.begin() + m_headers[size_t(found)], m_lines.begin() + qsizetype(SectionEnd(found)));
    // Adjusting in place would not do here: the following sections get new indices, and those are
    // part of their keys' hashes.
    Reindex();
    Changed();
}

// Takes out the first line of that name; if the section repeats the key further down, that line is
// read from now on.
void TIniFile::DeleteKey(const QString& section, const QString& key)
{
    const qsizetype line = FindKey(FindSection(section), key);
    if (line < 0)
        return;
    m_lines.erase(m_lines.begin() + line);
    Reindex();
    Changed();
}

// In Immediate mode an EFileError from UpdateFile passes through to the caller of the write, with
// the change already made in memory.
void TIniFile::Changed()
{
    if (m_mode == TWriteMode::Immediate)
        UpdateFile();
}

void TIniFile::UpdateFile()
{
    // Encoded a piece at a time, so a large file never needs a second copy of its whole text.
    QByteArray bytes;
    QString piece;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        piece += LineText(i);
        piece += QLatin1String("\r\n");
        // Encodes once about a million characters have gathered, and at the last line for the
        // remainder. Pieces end after a line break, so no character is split between two of them.
        if (piece.size() >= (1 << 20) || i + 1 == m_lines.size()) {
            bytes += EncodeFileText(piece);
            piece.truncate(0);
        }
    }
    // QSaveFile writes to a temporary file and replaces the real one on commit, so a failure
    // before that leaves the old contents in place.
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(m_fileName, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_fileName, file.errorString()));
}

} // namespace tarnel
