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

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else; here, where the parsers inline it.
inline int HexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char16_t lower = c | 0x20;
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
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

using Groups = std::array<uint16_t, 8>;

// The eight groups of an IPv6 text (trimmed, either case), in one pass and without allocating; false when
// the text is no IPv6 address. Each ":" ends one part; the text after the last ":" is a part only when it
// is not empty. Every empty part goes and the zero groups stand where the first one stood; a third empty
// part, a part of more than four digits, a single colon at either end, fewer than two or more than eight
// colons, or other than eight groups in all make the text no address.
bool ParseIPv6(QStringView t, Groups& groups)
{
    const qsizetype n = t.size();
    if (n < 2)
        return false;
    if (t[0] == QLatin1Char(':') && t[1] != QLatin1Char(':'))
        return false;
    if (t[n - 1] == QLatin1Char(':') && t[n - 2] != QLatin1Char(':'))
        return false;
    std::array<uint16_t, 9> kept;  // eight colons end at most nine parts
    int keptCount = 0;
    int firstEmpty = -1;
    int empties = 0;
    int colons = 0;
    int digits = 0;
    unsigned value = 0;
    for (const QChar ch : t) {
        const char16_t c = ch.unicode();
        if (c == ':') {
            if (++colons > 8)
                return false;
            if (digits == 0) {
                if (firstEmpty < 0)
                    firstEmpty = keptCount;
                if (++empties >= 3)
                    return false;
            } else {
                kept[keptCount++] = static_cast<uint16_t>(value);
            }
            digits = 0;
            value = 0;
            continue;
        }
        const int h = HexValue(c);
        if (h < 0 || ++digits > 4)
            return false;
        value = value << 4 | unsigned(h);
    }
    if (digits > 0)
        kept[keptCount++] = static_cast<uint16_t>(value);
    if (colons < 2)
        return false;
    const int zeros = firstEmpty >= 0 && keptCount < 8 ? 8 - keptCount : 0;
    if (keptCount + zeros != 8)
        return false;
    for (int g = 0, k = 0; g < 8; ++g)
        groups[g] = firstEmpty >= 0 && g >= firstEmpty && g < firstEmpty + zeros ? 0 : kept[k++];
    return true;
}

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

QString ExpandedIPv6Text(const Groups& groups)
{
    char16_t out[39];
    char16_t* p = out;
    for (int g = 0; g < 8; ++g) {
        if (g > 0)
            *p++ = u':';
        for (int shift = 12; shift >= 0; shift -= 4)
            *p++ = kHexDigits[groups[g] >> shift & 15];
    }
    return QString(reinterpret_cast<const QChar*>(out), 39);
}

// Upper-case hexadecimal digits without leading zeros; a zero group is "0".
char16_t* WriteGroup(char16_t* p, uint16_t group)
{
    int shift = 12;
    while (shift > 0 && (group >> shift & 15) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        *p++ = kHexDigits[group >> shift & 15];
    return p;
}

// The short form: one run of zero groups becomes "::". The first run found is taken; a later run ending
// before the last group replaces it when at most one shorter, a run ending at the last group when at least
// as long.
QString ShortIPv6Text(const Groups& groups)
{
    int runStart = -1;
    int runLength = 0;
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        const int start = g;
        while (g < 8 && groups[g] == 0)
            ++g;
        const int length = g - start;
        const bool endsAtLast = g == 8;
        if (runStart < 0 || (!endsAtLast && length >= runLength - 1) || (endsAtLast && length >= runLength)) {
            runStart = start;
            runLength = length;
        }
    }
    char16_t out[39];
    char16_t* p = out;
    const auto writeGroups = [&p, &groups](int from, int to) {
        for (int g = from; g < to; ++g) {
            if (g > from)
                *p++ = u':';
            p = WriteGroup(p, groups[g]);
        }
    };
    if (runStart < 0) {
        writeGroups(0, 8);
    } else {
        writeGroups(0, runStart);
        *p++ = u':';
        *p++ = u':';
        writeGroups(runStart + runLength, 8);
    }
    return QString(reinterpret_cast<const QChar*>(out), p - out);
}

QString ExpandedIPv4Text(const std::array<int, 4>& octets)
{
    // Each octet by its value: "0010" must not make the text wider than the fixed 15 characters.
    char16_t out[15];
    char16_t* p = out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *p++ = u'.';
        *p++ = char16_t(u'0' + octets[i] / 100);
        *p++ = char16_t(u'0' + octets[i] / 10 % 10);
        *p++ = char16_t(u'0' + octets[i] % 10);
    }
    return QString(reinterpret_cast<const QChar*>(out), 15);
}

QString ShortIPv4Text(const std::array<int, 4>& octets)
{
    char16_t out[15];
    char16_t* p = out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *p++ = u'.';
        const int v = octets[i];
        if (v >= 100)
            *p++ = char16_t(u'0' + v / 100);
        if (v >= 10)
            *p++ = char16_t(u'0' + v / 10 % 10);
        *p++ = char16_t(u'0' + v % 10);
    }
    return QString(reinterpret_cast<const QChar*>(out), p - out);
}

// What GetIPVersion decides, in one pass, keeping the parsed address for the caller.
struct Classified {
    TIPVersion version = avNone;
    std::array<int, 4> octets;
    Groups groups;
};

Classified Classify(const QString& text)
{
    Classified c;
    const QStringView t = TrimView(text);
    if (t.size() >= 7 && t.size() <= 15 && IsDecimalDigit(t[0]) && ParseIPv4(t, c.octets)) {
        c.version = avIPv4;
    } else if (t.size() >= 2 && t.size() <= 39 && (t[0] == QLatin1Char(':') || HexValue(t[0].unicode()) >= 0)
               && ParseIPv6(t, c.groups)) {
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
    if (t[0] != QLatin1Char(':') && HexValue(t[0].unicode()) < 0)
        return false;
    Groups groups;
    return ParseIPv6(t, groups);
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
        return ExpandedIPv6Text(c.groups);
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
        return ShortIPv6Text(c.groups);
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
    const QStringView t = TrimView(text);
    Groups groups;
    if (!ParseIPv6(t, groups)) {
        if (raiseOnError)
            RaiseInvalidVersion(AsciiUpper(t), 6);
        return QString();
    }
    return ExpandedIPv6Text(groups);
}

TIPString CompressIPv6(const QString& text)
{
    const QStringView t = TrimView(text);
    Groups groups;
    if (!ParseIPv6(t, groups))
        RaiseInvalidVersion(AsciiUpper(t), 6);
    return ShortIPv6Text(groups);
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
