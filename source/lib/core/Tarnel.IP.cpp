#include "Tarnel.IP.h"
#include "Tarnel.Strings.h"

#include "Tarnel.Exceptions.h"

#include <array>

namespace tarnel {

void RaiseIPError(const QString& message)
{
    throw ETarnelError(message);
}

namespace {

bool IsDecimalDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

char16_t AsciiUpper(char16_t c)
{
    return c >= 'a' && c <= 'z' ? char16_t(c - 'a' + 'A') : c;
}

QString AsciiUpper(QStringView text)
{
    QString result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        result[i] = QChar(AsciiUpper(text[i].unicode()));
    return result;
}

// One octet between dots: decimal digits only, leading zeros allowed, value 0 to 255.
bool ParseOctet(QStringView part, int& value)
{
    if (part.isEmpty())
        return false;
    value = 0;
    for (QChar c : part) {
        if (!IsDecimalDigit(c))
            return false;
        value = value * 10 + (c.unicode() - '0');
        if (value > 255)
            return false;
    }
    return true;
}

// The dotted parts of an untrimmed text of at most 15 characters: exactly four octets.
bool ParseIPv4(QStringView text, std::array<int, 4>& octets)
{
    if (text.size() > 15)
        return false;
    int count = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != QLatin1Char('.'))
            continue;
        if (count == 4)
            return false;
        if (!ParseOctet(text.mid(start, i - start), octets[count]))
            return false;
        ++count;
        start = i + 1;
    }
    return count == 4;
}

void RaiseInvalidVersion(QStringView text, int version)
{
    RaiseIPError(QStringLiteral("%1 is not a valid IPv%2 address").arg(text, QString::number(version)));
}

// The expanded IPv6 form of a trimmed, upper-cased text into out; false when the text is no IPv6 address.
bool ExpandIPv6Into(QStringView t, std::array<char16_t, 39>& out)
{
    const qsizetype n = t.size();
    if (n < 2)
        return false;
    int colons = 0;
    for (QChar c : t) {
        const char16_t u = c.unicode();
        if (u == ':')
            ++colons;
        else if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F')))
            return false;
    }
    if (t[0] == QLatin1Char(':') && t[1] != QLatin1Char(':'))
        return false;
    if (t[n - 1] == QLatin1Char(':') && t[n - 2] != QLatin1Char(':'))
        return false;
    if (colons < 2 || colons > 8)
        return false;

    // Each ":" ends one part; the text after the last ":" is a part only when it is not empty.
    std::array<QStringView, 9> parts;
    int partCount = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (t[i] == QLatin1Char(':')) {
            parts[partCount++] = t.mid(start, i - start);
            start = i + 1;
        }
    }
    if (start < n)
        parts[partCount++] = t.mid(start);

    // All empty parts go; the zero groups are inserted where the first one stood.
    int firstEmpty = -1;
    int empties = 0;
    std::array<QStringView, 9> kept;
    int keptCount = 0;
    for (int i = 0; i < partCount; ++i) {
        if (parts[i].isEmpty()) {
            if (firstEmpty < 0)
                firstEmpty = keptCount;
            ++empties;
        } else {
            kept[keptCount++] = parts[i];
        }
    }
    if (empties >= 3)
        return false;
    const int zeros = firstEmpty >= 0 && keptCount < 8 ? 8 - keptCount : 0;
    if (keptCount + zeros != 8)
        return false;

    int pos = 0;
    int k = 0;
    for (int g = 0; g < 8; ++g) {
        if (g > 0)
            out[pos++] = ':';
        if (firstEmpty >= 0 && g >= firstEmpty && g < firstEmpty + zeros) {
            for (int d = 0; d < 4; ++d)
                out[pos++] = '0';
            continue;
        }
        const QStringView part = kept[k++];
        if (part.size() > 4)
            return false;
        for (qsizetype d = part.size(); d < 4; ++d)
            out[pos++] = '0';
        for (QChar c : part)
            out[pos++] = c.unicode();
    }
    return true;
}

QString ToQString(const std::array<char16_t, 39>& chars)
{
    return QString(reinterpret_cast<const QChar*>(chars.data()), 39);
}

QString ExpandedIPv4Text(const std::array<int, 4>& octets)
{
    // Each octet by its value: "0010" must not make the text wider than the fixed 15 characters.
    QString result(15, Qt::Uninitialized);
    QChar* p = result.data();
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *p++ = QLatin1Char('.');
        *p++ = QLatin1Char(char('0' + octets[i] / 100));
        *p++ = QLatin1Char(char('0' + octets[i] / 10 % 10));
        *p++ = QLatin1Char(char('0' + octets[i] % 10));
    }
    return result;
}

QString ShortIPv4Text(const std::array<int, 4>& octets)
{
    QString result;
    result.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            result += QLatin1Char('.');
        result += QString::number(octets[i]);
    }
    return result;
}

// The short form of an expanded IPv6 text.
QString CompressExpanded(const std::array<char16_t, 39>& expanded)
{
    // Groups without leading zeros; a zero group is empty (length 0).
    std::array<QStringView, 8> groups;
    const QStringView whole(reinterpret_cast<const QChar*>(expanded.data()), 39);
    for (int g = 0; g < 8; ++g) {
        QStringView group = whole.mid(g * 5, 4);
        while (!group.isEmpty() && group[0] == QLatin1Char('0'))
            group = group.mid(1);
        groups[g] = group;
    }

    // The run to compress: the first run, replaced by a later run ending before the last group when it is
    // at least one shorter than the chosen run, or by a run ending at the last group when at least as long.
    int runStart = -1;
    int runLength = 0;
    for (int g = 0; g < 8;) {
        if (!groups[g].isEmpty()) {
            ++g;
            continue;
        }
        const int start = g;
        while (g < 8 && groups[g].isEmpty())
            ++g;
        const int length = g - start;
        const bool endsAtLast = g == 8;
        if (runStart < 0 || (!endsAtLast && length >= runLength - 1) || (endsAtLast && length >= runLength)) {
            runStart = start;
            runLength = length;
        }
    }

    QString result;
    result.reserve(39);
    auto writeGroups = [&](int from, int to) {
        for (int g = from; g < to; ++g) {
            if (g > from)
                result += QLatin1Char(':');
            if (groups[g].isEmpty())
                result += QLatin1Char('0');
            else
                result += groups[g];
        }
    };
    if (runStart < 0) {
        writeGroups(0, 8);
    } else {
        writeGroups(0, runStart);
        result += QLatin1String("::");
        writeGroups(runStart + runLength, 8);
    }
    return result;
}

// What GetIPVersion decides, in one pass, keeping the parsed address for the caller.
struct Classified {
    TIPVersion version = avNone;
    std::array<int, 4> octets;
    std::array<char16_t, 39> groups;
};

Classified Classify(const QString& text)
{
    Classified c;
    const QStringView t = TrimView(text);
    if (t.size() >= 7 && t.size() <= 15 && IsDecimalDigit(t[0]) && ParseIPv4(t, c.octets)) {
        c.version = avIPv4;
    } else if (t.size() >= 2 && t.size() <= 39 && (t[0] == QLatin1Char(':') || AsciiHexValue(t[0].unicode()) >= 0)) {
        std::array<char16_t, 39> upper;
        for (qsizetype i = 0; i < t.size(); ++i)
            upper[i] = AsciiUpper(t[i].unicode());
        if (ExpandIPv6Into(QStringView(upper.data(), t.size()), c.groups))
            c.version = avIPv6;
    }
    return c;
}

}  // namespace

bool IsIPv4Address(const QString& text)
{
    const QStringView t = TrimView(text);
    if (t.size() < 7 || t.size() > 15 || !IsDecimalDigit(t[0]))
        return false;
    std::array<int, 4> octets;
    return ParseIPv4(t, octets);
}

bool IsIPv6Address(const QString& text)
{
    const QStringView t = TrimView(text);
    if (t.size() < 2 || t.size() > 39)
        return false;
    if (t[0] != QLatin1Char(':') && AsciiHexValue(t[0].unicode()) < 0)
        return false;
    std::array<char16_t, 39> upper;
    for (qsizetype i = 0; i < t.size(); ++i)
        upper[i] = AsciiUpper(t[i].unicode());
    std::array<char16_t, 39> out;
    return ExpandIPv6Into(QStringView(upper.data(), t.size()), out);
}

bool IsIPAddress(const QString& text)
{
    return IsIPv4Address(text) || IsIPv6Address(text);
}

TIPVersion GetIPVersion(const QString& text)
{
    return Classify(text).version;
}

int GetIPVersionNumber(const QString& text)
{
    switch (GetIPVersion(text)) {
    case avIPv4:
        return 4;
    case avIPv6:
        return 6;
    default:
        return 0;
    }
}

bool IsIPv4Octet(const QString& text)
{
    if (text.isEmpty() || text.size() > 3)
        return false;
    int value = 0;
    return ParseOctet(text, value);
}

bool IsIPv6Group(const QString& text)
{
    if (text.isEmpty() || text.size() > 4)
        return false;
    for (QChar c : text)
        if (AsciiHexValue(c.unicode()) < 0)
            return false;
    return true;
}

bool SplitIPv4Octets(const QString& text, QStringList& list)
{
    list.clear();
    if (text.size() > 15)
        return false;
    list = text.split(QLatin1Char('.'));
    std::array<int, 4> octets;
    return ParseIPv4(text, octets);
}

int SplitIPv6Groups(const QString& text, QStringList& list)
{
    list.clear();
    int colons = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char(':')) {
            list << text.mid(start, i - start);
            start = i + 1;
            ++colons;
        }
    }
    if (start < text.size())
        list << text.mid(start);
    return colons;
}

TIPString ExpandIPAddress(const QString& address, bool raiseOnError)
{
    const Classified c = Classify(address);
    switch (c.version) {
    case avIPv4:
        return ExpandedIPv4Text(c.octets);
    case avIPv6:
        return ToQString(c.groups);
    default:
        if (raiseOnError)
            RaiseIPError(QStringLiteral("%1 is an invalid IP Address").arg(address));
        return address;
    }
}

TIPString ShortenIPAddress(const QString& address, bool raiseOnError)
{
    const Classified c = Classify(address);
    switch (c.version) {
    case avIPv4:
        return ShortIPv4Text(c.octets);
    case avIPv6:
        return CompressExpanded(c.groups);
    default:
        if (raiseOnError)
            RaiseIPError(QStringLiteral("%1 is an invalid IP Address").arg(address));
        return address;
    }
}

TIPString ExpandIPv4(const QString& text)
{
    const QStringView t = TrimView(text);
    std::array<int, 4> octets;
    if (!ParseIPv4(t, octets))
        RaiseInvalidVersion(t, 4);
    return ExpandedIPv4Text(octets);
}

TIPString ShortenIPv4(const QString& text)
{
    const QStringView t = TrimView(text);
    std::array<int, 4> octets;
    if (!ParseIPv4(t, octets))
        RaiseInvalidVersion(t, 4);
    return ShortIPv4Text(octets);
}

TIPString ExpandIPv6(const QString& text, bool raiseOnError)
{
    const QString t = AsciiUpper(TrimView(text));
    std::array<char16_t, 39> out;
    if (!ExpandIPv6Into(t, out)) {
        if (raiseOnError)
            RaiseInvalidVersion(t, 6);
        return QString();
    }
    return ToQString(out);
}

TIPString CompressIPv6(const QString& text)
{
    const QString t = AsciiUpper(TrimView(text));
    std::array<char16_t, 39> expanded;
    if (!ExpandIPv6Into(t, expanded))
        RaiseInvalidVersion(t, 6);
    return CompressExpanded(expanded);
}

QString PadWithZeros(const QString& text, int width)
{
    return text.size() >= width ? text : QString(width - text.size(), QLatin1Char('0')) + text;
}

QString StripLeadingZeros(const QString& text, bool allowEmpty)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char('0'))
        ++i;
    if (!allowEmpty && i == text.size() && i > 0)
        --i;
    return text.mid(i);
}

}  // namespace tarnel
