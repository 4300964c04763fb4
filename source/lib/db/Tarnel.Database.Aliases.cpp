/*
 * Reads a databases.conf into lines, finds the aliases and includes among them, and writes the
 * file back after an edit. Three lists run in parallel with one entry per line: decoded text for
 * searching, bytes for writing, and line ends. Aliases are not cached: each query parses the lines
 * again, and a line index holds only until lines are removed. Load has to come before the edits,
 * since saving replaces the whole file with what is in memory. An edit changes the lines and then
 * goes through Save, which drops broken alias lines before the bytes are joined and written.
 */
#include "Tarnel.Database.Aliases.h"

#include "Tarnel.Database.ServerFiles.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <firebird/Interface.h>

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace tarnel {

namespace {

// QString::fromUtf8 drops a mark at the start of any line; only the first line's mark is no text.
QString FromUtf8KeepingMarks(const QByteArray& raw)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder(raw);
}


// The limit for one file, 4 MiB. Included files are loaded through the same Load, so it bounds
// each of them too.
constexpr qint64 kMaxConfBytes = 4 * 1024 * 1024;

QString WithoutComment(const QString& line)
{
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    return hash < 0 ? line : line.left(hash);
}

// A line whose first non-blank character is "#".
bool IsCommentLine(const QString& line)
{
    return line.trimmed().startsWith(QLatin1Char('#'));
}

// Where each line stands: inside a configuration block (the braces included) or not.
QList<bool> BlockLines(const QStringList& lines)
{
    // Only a brace at the start of a line counts, so "a = b {" opens nothing. A stray "}" leaves
    // the depth at 0, so the lines after it still count as outside.
    QList<bool> inBlock;
    int depth = 0;
    for (const QString& line : lines) {
        const QString text = WithoutComment(line).trimmed();
        if (text.startsWith(QLatin1Char('{'))) {
            ++depth;
            inBlock << true;
        } else if (text.startsWith(QLatin1Char('}'))) {
            inBlock << true;
            depth = qMax(0, depth - 1);
        } else {
            inBlock << (depth > 0);
        }
    }
    return inBlock;
}

// "include PATH": the keyword in any letter case, then a blank or a tab, as the server reads it.
bool ParseIncludeLine(const QString& line, QString* path)
{
    const QString text = WithoutComment(line).trimmed();
    // Nine characters are the least that can match: seven of the keyword, one separator and one of
    // the path. "include= /x" fails at text[7] and can still be read as an alias.
    if (text.size() < 9 || !text.startsWith(QLatin1String("include"), Qt::CaseInsensitive)
        || (text[7] != QLatin1Char(' ') && text[7] != QLatin1Char('\t')))
        return false;
    *path = text.mid(8).trimmed();
    return !path->isEmpty();
}

// The alias of a line outside blocks: name and path both non-empty around the first "=" before any "#".
bool ParseAliasLine(const QString& line, QString* name, QString* path)
{
    // The first "=" splits, so "a = b=c" gives the path "b=c". Once there is an "=", both outputs
    // are written even if the result is false: "a =" leaves "a" in name.
    const QString text = WithoutComment(line);
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    *name = text.left(eq).trimmed();
    *path = text.mid(eq + 1).trimmed();
    return !name->isEmpty() && !path->isEmpty();
}

// "NAME = PATH"; an alias named "include" keeps the "=" against its name, since with a blank after it the
// line would read as an include.
QString AliasLineText(const QString& name, const QString& path)
{
    const bool keyword = name.compare(QLatin1String("include"), Qt::CaseInsensitive) == 0;
    return (keyword ? QStringLiteral("%1= %2") : QStringLiteral("%1 = %2")).arg(name, path);
}

bool HasControlCharacter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

QString TDatabasesConf::DefaultFileName()
{
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    Firebird::IConfigManager* config = master ? master->getConfigManager() : nullptr;
    const char* dir = config ? config->getDirectory(Firebird::IConfigManager::DIR_CONF) : nullptr;
    if (!dir || !*dir)
        return QStringLiteral("databases.conf");
    return QDir(QFile::decodeName(dir)).filePath(QStringLiteral("databases.conf"));
}

TDatabasesConf::TDatabasesConf(QString fileName) : m_fileName(std::move(fileName)) {}

void TDatabasesConf::Load()
{
    if (!QFileInfo::exists(m_fileName))
        return;
    // The read comes before the lists are cleared, so if it throws, the lines in memory stay as
    // they were.
    const QByteArray bytes = ReadLimitedFile(m_fileName, kMaxConfBytes);
    // Decided for the file as a whole: one invalid UTF-8 sequence makes every line Windows-1252.
    m_windows1252 = !IsValidUtf8(bytes);
    m_lines.clear();
    m_raw.clear();
    m_ends.clear();
    qsizetype start = 0;
    // The bytes "a\r\nb" give the line "a" with the end "\r\n" and the line "b" with an empty end.
    // A newline at the very end adds no further empty line, and a "\r" without a newline after it
    // stays in the line's bytes.
    while (start < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', start);
        const qsizetype end = newline < 0 ? bytes.size() : newline;
        QByteArray raw = bytes.mid(start, end - start);
        QByteArray lineEnd = newline < 0 ? QByteArray() : QByteArrayLiteral("\n");
        if (raw.endsWith('\r') && newline >= 0) {
            raw.chop(1);
            lineEnd.prepend('\r');
        }
        QString text = m_windows1252 ? FromWindows1252(raw) : FromUtf8KeepingMarks(raw);
        // A byte-order mark is no part of the first line's text; its bytes stay.
        if (m_raw.isEmpty() && !m_windows1252 && text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        m_lines << text;
        m_raw << raw;
        m_ends << lineEnd;
        start = end + 1;
    }
}

QList<TDatabaseAlias> TDatabasesConf::Aliases() const
{
    QList<TDatabaseAlias> aliases;
    const QList<bool> inBlock = BlockLines(m_lines);
    for (int i = 0; i < m_lines.size(); ++i) {
        TDatabaseAlias a;
        QString include;
        // The include test comes first, so "include a = b" is an include and not an alias named
        // "include a".
        if (!inBlock[i] && !ParseIncludeLine(m_lines[i], &include) && ParseAliasLine(m_lines[i], &a.Name, &a.Path)) {
            a.Line = i;
            aliases << a;
        }
    }
    return aliases;
}

QStringList TDatabasesConf::Includes() const
{
    QStringList includes;
    const QList<bool> inBlock = BlockLines(m_lines);
    for (int i = 0; i < m_lines.size(); ++i) {
        QString path;
        if (!inBlock[i] && ParseIncludeLine(m_lines[i], &path))
            includes << path;
    }
    return includes;
}

bool TDatabasesConf::Contains(const QString& name) const
{
    return FindAliasLine(name) >= 0;
}

int TDatabasesConf::FindAliasLine(const QString& name) const
{
    // Of several lines with the same name the first one is taken, so edits and deletions reach
    // only that one.
    for (const TDatabaseAlias& a : Aliases()) {
        if (a.Name.compare(name, Qt::CaseInsensitive) == 0)
            return a.Line;
    }
    return -1;
}

void TDatabasesConf::CheckAliasName(const QString& name)
{
    if (name.isEmpty())
        throw ETarnelError(QStringLiteral("The alias name cannot be empty."));
    // These characters would change how the line is read back: "=" ends the name, "#" starts a
    // comment, and a brace at the start makes the line part of a block.
    static const QString kForbidden = QStringLiteral("=#{}\"'");
    for (QChar c : name) {
        if (c.isSpace() || kForbidden.contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw ETarnelError(
                QStringLiteral("The alias name \"%1\" cannot contain blanks or the characters = # { } \" '.")
                    .arg(name));
    }
}

void TDatabasesConf::CheckAliasPath(const QString& path)
{
    if (path.trimmed().isEmpty())
        throw ETarnelError(QStringLiteral("The alias path cannot be empty."));
    // ParseAliasLine trims the path, so outer blanks would be lost on the next read.
    if (path != path.trimmed())
        throw ETarnelError(QStringLiteral("The alias path cannot begin or end with blanks."));
    // A line break would split the entry into two lines and a "#" would cut the path short. An "="
    // is allowed, since only the first one on the line splits.
    if (HasControlCharacter(path) || path.contains(QLatin1Char('#')) || path.startsWith(QLatin1Char('{'))
        || path.startsWith(QLatin1Char('}')))
        throw ETarnelError(
            QStringLiteral("The alias path \"%1\" cannot contain line breaks or the character #.").arg(path));
}

void TDatabasesConf::AddAlias(const QString& name, const QString& path)
{
    CheckAliasName(name);
    CheckAliasPath(path);
    if (Contains(name))
        throw ETarnelError(QStringLiteral("The alias \"%1\" already exists.").arg(name));
    AppendLine(AliasLineText(name, path));
    Save();
}

void TDatabasesConf::EditAlias(const QString& name, const QString& path)
{
    CheckAliasPath(path);
    const int i = FindAliasLine(name);
    if (i < 0)
        throw ETarnelError(QStringLiteral("The alias \"%1\" does not exist.").arg(name));
    QString aliasName, oldPath;
    // The name is taken from the line, so its spelling in the file stays even when the caller
    // wrote it in another letter case.
    ParseAliasLine(m_lines[i], &aliasName, &oldPath);
    const QString& line = m_lines[i];
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    const QString comment = hash < 0 ? QString() : line.mid(hash);
    // The line's indent stays: without it a name starting with U+FEFF would turn into the file's mark.
    qsizetype indent = 0;
    while (indent < line.size() && line[indent].isSpace())
        ++indent;
    const QString edited = AliasLineText(aliasName, path);
    // With the new path "/new", the line "  Emp = /old # main" becomes "  Emp = /new # main": two
    // blanks of indent, the new text, one blank and the comment from its "#" on.
    SetLine(i, line.left(indent) + (comment.isEmpty() ? edited : edited + QLatin1Char(' ') + comment));
    Save();
}

void TDatabasesConf::DeleteAlias(const QString& name)
{
    const int i = FindAliasLine(name);
    if (i < 0)
        throw ETarnelError(QStringLiteral("The alias \"%1\" does not exist.").arg(name));
    // Its block, when the next line that is neither blank nor a comment opens one, goes with it.
    int end = i + 1;
    int next = end;
    while (next < m_lines.size() && (m_lines[next].trimmed().isEmpty() || IsCommentLine(m_lines[next])))
        ++next;
    if (next < m_lines.size() && WithoutComment(m_lines[next]).trimmed().startsWith(QLatin1Char('{'))) {
        int depth = 0;
        for (int j = next; j < m_lines.size(); ++j) {
            const QString text = WithoutComment(m_lines[j]).trimmed();
            if (text.startsWith(QLatin1Char('{')))
                ++depth;
            else if (text.startsWith(QLatin1Char('}')))
                --depth;
            end = j + 1;
            if (depth == 0)
                break;
        }
    }
    RemoveLines(i, end - i);
    Save();
}

void TDatabasesConf::Save()
{
    const QList<TDatabaseAlias> aliases = Aliases();
    const QList<bool> inBlock = BlockLines(m_lines);
    // The walk goes from the last line to the first because aliases and inBlock hold indexes taken
    // before any removal; removing a line shifts only those after it, which are already done.
    for (int i = m_lines.size() - 1; i >= 0; --i) {
        QString include;
        if (inBlock[i] || IsCommentLine(m_lines[i]) || !m_lines[i].contains(QLatin1Char('='))
            || ParseIncludeLine(m_lines[i], &include))
            continue;
        const bool isAlias =
            std::any_of(aliases.begin(), aliases.end(), [i](const TDatabaseAlias& a) { return a.Line == i; });
        if (!isAlias)
            RemoveLines(i, 1);
    }
    WriteFile();
}

QByteArray TDatabasesConf::EncodeLine(const QString& text) const
{
    if (!m_windows1252)
        return text.toUtf8();
    // Refused here because a character outside Windows-1252 has no byte to stand for it in such a
    // file.
    if (!HasWindows1252(text))
        throw ETarnelError(
            QStringLiteral("\"%1\" cannot be written to %2, whose text is Windows-1252.").arg(text, m_fileName));
    return ToWindows1252(text);
}

void TDatabasesConf::SetLine(int index, const QString& text)
{
    static const QByteArray kMark = QByteArrayLiteral("\xEF\xBB\xBF");
    // The text in m_lines lacks the byte-order mark that Load took off, so an edit of the first
    // line has to put its bytes back.
    const bool marked = index == 0 && !m_windows1252 && m_raw[index].startsWith(kMark);
    // If EncodeLine throws, neither the bytes nor the text has been touched and the two still
    // agree.
    m_raw[index] = (marked ? kMark : QByteArray()) + EncodeLine(text);
    m_lines[index] = text;
}

void TDatabasesConf::AppendLine(const QString& text)
{
    // Encoded before the lists change, so a refused text leaves them at equal length and the last
    // line end as it was.
    const QByteArray raw = EncodeLine(text);
    // A last line without a line end gets the one the file uses.
    const QByteArray lineEnd = m_ends.isEmpty() || m_ends.first().isEmpty() ? QByteArrayLiteral("\n") : m_ends.first();
    if (!m_ends.isEmpty() && m_ends.last().isEmpty())
        m_ends.last() = lineEnd;
    m_lines << text;
    m_raw << raw;
    m_ends << lineEnd;
}

void TDatabasesConf::RemoveLines(int index, int count)
{
    // The three lists are cut alike; otherwise the lines after the gap would be written with the
    // bytes or ends of others.
    m_lines.remove(index, count);
    m_raw.remove(index, count);
    m_ends.remove(index, count);
}

void TDatabasesConf::WriteFile() const
{
    QByteArray bytes;
    // Built from the bytes and not from the decoded text, which is what keeps unedited lines
    // identical.
    for (qsizetype i = 0; i < m_raw.size(); ++i)
        bytes += m_raw[i] + m_ends[i];
    ReplaceServerFile(m_fileName, bytes);
}

} // namespace tarnel
