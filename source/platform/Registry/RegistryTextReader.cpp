#include "RegistryTextReader.h"

#include "Tarnel.Encoding.h"

#include <QHash>
#include <QStringDecoder>
#include <QtEndian>

#include <unordered_map>

namespace tarnel::platform {

namespace {

// A quoted name or string at text[pos] ("\\" and "\"" are the escapes); pos moves past the closing quote.
std::optional<QString> ReadQuoted(const QString& text, qsizetype& pos)
{
    if (pos >= text.size() || text[pos] != QLatin1Char('"'))
        return std::nullopt;
    // Most texts hold no escape: one copy of what lies between the quotes.
    const qsizetype close = text.indexOf(QLatin1Char('"'), pos + 1);
    if (close >= 0 && QStringView(text).mid(pos + 1, close - pos - 1).indexOf(QLatin1Char('\\')) < 0) {
        QString out = text.mid(pos + 1, close - pos - 1);
        pos = close + 1;
        return out;
    }
    QString out;
    for (++pos; pos < text.size(); ++pos) {
        const QChar c = text[pos];
        if (c == QLatin1Char('\\') && pos + 1 < text.size()) {
            out.append(text[++pos]);
        } else if (c == QLatin1Char('"')) {
            ++pos;
            return out;
        } else {
            out.append(c);
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> ParseHexList(QStringView text)
{
    QByteArray out;
    // Views, not copies: a long value holds a million parts.
    for (const QStringView part : text.tokenize(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const uint v = part.trimmed().toUInt(&ok, 16);
        if (!ok || v > 0xFF)
            return std::nullopt;
        out.append(static_cast<char>(v));
    }
    return out;
}

// The text of a string value written as hex: one terminating zero is dropped, further ones are text.
// Version 5 exports hold UTF-16LE; REGEDIT4 files hold the code page's bytes (UTF-8 when we wrote them).
QString StringFromRegBytes(QByteArray bytes, bool wide)
{
    if (wide) {
        if (bytes.size() % 2 == 0 && bytes.endsWith(QByteArray(2, '\0')))
            bytes.chop(2);
        QStringDecoder utf16(QStringDecoder::Utf16LE);
        return utf16.decode(bytes);
    }
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return IsValidUtf8(bytes) ? QString::fromUtf8(bytes) : FromWindows1252(bytes);
}

std::optional<RegValue> ParseData(const QString& data, bool wide)
{
    RegValue v;
    if (data.startsWith(QLatin1Char('"'))) {
        qsizetype pos = 0;
        auto s = ReadQuoted(data, pos);
        if (!s)
            return std::nullopt;
        v.type = RegValueType::String;
        v.text = *s;
        return v;
    }
    if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        bool ok = false;
        const QString digits = data.mid(6).trimmed();
        const qulonglong d = digits.toULongLong(&ok, 16);
        if (!ok || digits.size() > 8)
            return std::nullopt;
        v.type = RegValueType::DWord;
        v.dword = static_cast<uint32_t>(d);
        return v;
    }
    if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        uint32_t type = static_cast<uint32_t>(RegValueType::Binary);
        qsizetype colon = data.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        if (colon > 3) {
            const QString t = data.mid(3, colon - 3);
            if (!t.startsWith(QLatin1Char('(')) || !t.endsWith(QLatin1Char(')')))
                return std::nullopt;
            bool ok = false;
            type = t.mid(1, t.size() - 2).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
        }
        // A final backslash whose continuation never came ends the data.
        QStringView list = QStringView(data).mid(colon + 1);
        if (list.endsWith(QLatin1Char('\\')))
            list.chop(1);
        auto bytes = ParseHexList(list);
        if (!bytes)
            return std::nullopt;
        v.type = static_cast<RegValueType>(type);
        if (v.type == RegValueType::String || v.type == RegValueType::ExpandString) {
            v.text = StringFromRegBytes(*bytes, wide);
        } else if (v.type == RegValueType::DWord) {
            // A DWORD written as its four little-endian bytes; any other length is no DWORD.
            if (bytes->size() != 4)
                return std::nullopt;
            v.dword = qFromLittleEndian<uint32_t>(bytes->constData());
        } else {
            v.bytes = *bytes;
        }
        return v;
    }
    return std::nullopt;
}

// One pass over the text's lines; each kind of line has its reader, the loop only tells them apart.
class RegistryTextParser {
public:
    RegistryTextParser(const QString& text, const QString& rootName)
        : m_raw(text.split(QLatin1Char('\n'))), m_rootName(rootName), m_root(std::make_unique<RegKeyNode>())
    {
    }

    std::unique_ptr<RegKeyNode> parse()
    {
        for (qsizetype i = 0; i < m_raw.size(); ++i) {
            QString asRead = physicalLine(i);
            QString line = asRead.trimmed();
            joinContinuedHex(i, line, asRead);
            if (line.isEmpty())
                continue; // blank lines only end hex data and separate keys
            if (std::exchange(m_firstLine, false) && readSignature(line))
                continue;
            if (line.startsWith(QLatin1Char('[')))
                readSectionHeader(line, asRead);
            else if (!m_current || line.startsWith(QLatin1Char(';')) || !readValueLine(line))
                keepLine(asRead);
        }
        return std::move(m_root);
    }

private:
    QString physicalLine(qsizetype i) const
    {
        const QString& r = m_raw[i];
        return r.endsWith(QLatin1Char('\r')) ? r.chopped(1) : r;
    }

    // Long hex data continues on the next line after a final backslash, up to a blank line: the writer
    // puts one after a key's last line, which must not join a value that ends the file in a backslash.
    // Pieces are appended in place: rebuilding the line for every piece made long values quadratic.
    void joinContinuedHex(qsizetype& i, QString& line, QString& asRead) const
    {
        if (!line.endsWith(QLatin1Char('\\')) || !IsHexValueLine(line))
            return;
        while (line.endsWith(QLatin1Char('\\')) && i + 1 < m_raw.size()) {
            const QString next = physicalLine(i + 1);
            const QStringView piece = QStringView(next).trimmed();
            if (piece.isEmpty())
                break;
            ++i;
            line.chop(1);
            line += piece;
            asRead += QLatin1Char('\n');
            asRead += next;
        }
    }

    // The first line may name the format; a version 5 export writes strings held as hex in UTF-16LE.
    bool readSignature(const QString& line)
    {
        if (line == QLatin1String("REGEDIT4"))
            return true;
        if (line == QLatin1String("Windows Registry Editor Version 5.00")) {
            m_wide = true;
            return true;
        }
        return false;
    }

    // "[root\key\...]": a key of our root takes the lines that follow; any other header (another root, a
    // deletion "[-...]", a broken one) is kept with its lines.
    void readSectionHeader(const QString& line, const QString& asRead)
    {
        m_current = nullptr;
        m_foreign = true;
        if (line.endsWith(QLatin1Char(']')) && !line.startsWith(QLatin1String("[-"))) {
            QStringList parts = SplitKeyPath(line.mid(1, line.size() - 2));
            if (!parts.isEmpty() && parts.front().compare(m_rootName, Qt::CaseInsensitive) == 0) {
                parts.removeFirst();
                m_current = FindOrCreateKey(m_root.get(), parts.join(QLatin1Char('\\')));
                m_foreign = false;
            }
        }
        if (m_foreign)
            m_root->foreign.push_back(asRead);
    }

    // "name"=data or @=data in the current key; false when the line is no readable value.
    bool readValueLine(const QString& line)
    {
        QString name;
        qsizetype pos = 0;
        if (line.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else if (auto n = ReadQuoted(line, pos)) {
            name = *n;
        } else {
            return false;
        }
        if (pos >= line.size() || line[pos] != QLatin1Char('='))
            return false;
        std::optional<RegValue> v = ParseData(line.mid(pos + 1).trimmed(), m_wide);
        if (!v)
            return false;
        setValue(name, std::move(*v));
        return true;
    }

    // A later line of the same name replaces the earlier value, as a second import would. A key's few
    // values are compared one by one; an index is made only for a key that holds many.
    void setValue(const QString& name, RegValue v)
    {
        auto& values = m_current->values;
        if (values.size() < kIndexedValues) {
            for (auto& [n, old] : values)
                if (n.compare(name, Qt::CaseInsensitive) == 0) {
                    old = std::move(v);
                    return;
                }
            values.emplace_back(name, std::move(v));
            return;
        }
        auto& index = m_valueIndex[m_current];
        if (index.isEmpty())
            for (size_t i = 0; i < values.size(); ++i)
                index.insert(values[i].first.toCaseFolded(), i);
        const QString folded = name.toCaseFolded();
        const auto it = index.constFind(folded);
        if (it != index.cend()) {
            values[it.value()].second = std::move(v);
        } else {
            index.insert(folded, values.size());
            values.emplace_back(name, std::move(v));
        }
    }

    // A comment or a line no reader understood, kept where it stood.
    void keepLine(const QString& asRead)
    {
        if (m_foreign)
            m_root->foreign.push_back(asRead);
        else if (!m_current)
            m_root->preamble.push_back(asRead);
        else
            m_current->kept.push_back(asRead);
    }

    const QStringList m_raw;
    const QString& m_rootName;
    std::unique_ptr<RegKeyNode> m_root;
    RegKeyNode* m_current = nullptr; // the key whose lines follow
    bool m_foreign = false;          // the lines follow a header that is not one of our keys
    bool m_firstLine = true;
    bool m_wide = false; // a version 5 export: strings written as hex are UTF-16LE
    // Folded value name -> index in its key's values, for the keys of at least kIndexedValues values, so
    // that a key with many values reads in linear time.
    static constexpr size_t kIndexedValues = 16;
    std::unordered_map<const RegKeyNode*, QHash<QString, size_t>> m_valueIndex;
};

} // namespace

// Only hex data continues on the next line: a string that ends in a backslash does not.
bool IsHexValueLine(const QString& line)
{
    qsizetype pos = 0;
    if (line.startsWith(QLatin1Char('@')))
        pos = 1;
    else if (!ReadQuoted(line, pos))
        return false;
    return QStringView(line).mid(pos).startsWith(QLatin1String("=hex"), Qt::CaseInsensitive);
}

std::optional<QString> KeptValueName(const QString& line)
{
    const QString t = line.trimmed();
    QString name;
    qsizetype pos = 0;
    if (t.startsWith(QLatin1Char('@'))) {
        pos = 1;
    } else {
        auto n = ReadQuoted(t, pos);
        if (!n)
            return std::nullopt;
        name = *n;
    }
    while (pos < t.size() && t[pos].isSpace())
        ++pos;
    if (pos >= t.size() || t[pos] != QLatin1Char('='))
        return std::nullopt;
    return name;
}

std::unique_ptr<RegKeyNode> ParseRegistryText(const QString& text, const QString& rootName)
{
    return RegistryTextParser(text, rootName).parse();
}

} // namespace tarnel::platform
