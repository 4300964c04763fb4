/*
 * Maps SNMP display names to ordinals and back, turns answers into display text and takes dotted
 * OID texts apart. Both name directions share two templates over the name tables, so the array
 * order there defines the ordinals. FormatSNMPValue chooses by value type, hands time ticks and
 * MAC addresses to their own formatters and falls back to the raw text when one throws. Nothing is
 * kept between calls except a constant pattern, so call order does not matter.
 */
#include "Tarnel.Network.SNMP.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Strings.h"

#include <QRegularExpression>
#include <limits>

namespace tarnel {

namespace {

// Gives -1 for an unknown name; callers test for it before narrowing to the one-byte ordinal,
// where -1 would turn into 255.
template <size_t N> int IndexOfName(const std::array<const char*, N>& names, const QString& name)
{
    for (size_t i = 0; i < N; ++i)
        if (name.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

template <size_t N> QString NameOf(const std::array<const char*, N>& names, uint8_t ordinal)
{
    // The bound check keeps an ordinal from outside the program, such as 200, from reading past
    // the table.
    return QLatin1String(ordinal < N ? names[ordinal] : names[0]);
}

} // namespace

TSNMPVersion StrToSNMPVersion(const QString& name)
{
    const int i = IndexOfName(SNMPVersionNames, name);
    if (i < 0)
        throw ETarnelError(QStringLiteral("Unknown SNMP Version (%1)").arg(name));
    return TSNMPVersion(i);
}

TSNMPAuthEncType StrToSNMPAuthEncType(const QString& name)
{
    const int i = IndexOfName(SNMPAuthEncTypeNames, name);
    return i < 0 ? snmpAuthNone : TSNMPAuthEncType(i);
}

TSNMPRangeType StrToSNMPRangeType(const QString& name)
{
    const int i = IndexOfName(SNMPRangeTypeNames, name);
    if (i < 0)
        throw ETarnelError(QStringLiteral("Unknown Range Type (%1)").arg(name));
    return TSNMPRangeType(i);
}

QString SNMPVersionName(TSNMPVersion version)
{
    return NameOf(SNMPVersionNames, version);
}
QString SNMPAuthEncTypeName(TSNMPAuthEncType type)
{
    return NameOf(SNMPAuthEncTypeNames, type);
}
QString SNMPRangeTypeName(TSNMPRangeType type)
{
    return NameOf(SNMPRangeTypeNames, type);
}

int GetSNMPProtocolVersion(TSNMPVersion version)
{
    // The ordinal cannot be passed on as it stands: snmpV3 is ordinal 2 but goes out as 3.
    switch (version) {
    case snmpV2c:
        return 1;
    case snmpV3:
        return 3;
    default:
        return 0;
    }
}

QString FormatTimeTicks(const QString& text)
{
    const int64_t n = StrToInt64(text);
    // Agents send time ticks as an unsigned 32-bit counter: uptimes past 248 days are above the signed range.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    // The conversion wraps modulo 2^32, so "-1" becomes 4294967295, which is shown as 497 days, 2h
    // 27m 52s 95ms.
    const uint32_t ticks = uint32_t(n);
    // A day is 8640000 hundredths; each remainder feeds the next smaller unit. 9006105 gives 1
    // day, 1h 1m 1s and 5 left over.
    const uint32_t days = ticks / 8640000;
    const uint32_t hours = (ticks % 8640000) / 360000;
    const uint32_t minutes = (ticks % 360000) / 6000;
    const uint32_t seconds = (ticks % 6000) / 100;
    const uint32_t rest = ticks % 100;
    return QStringLiteral("%1 day%2, %3h %4m %5s %6ms")
        .arg(QString::number(days), PluralSuffix(days, QStringLiteral("s")), QString::number(hours),
             QString::number(minutes), QString::number(seconds), QString::number(rest));
}

QString FormatPhysAddress(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("(zero length)");
    if (text.size() == 6) {
        // Raw octets, one character per byte as the client hands octet strings over.
        const QByteArray octets = ToWindows1252(text);
        QStringList pairs;
        // The cast to uint8_t matters where char is signed: byte FF must print as "FF", not as a
        // negative number.
        for (char c : octets)
            pairs << QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0')).toUpper();
        return pairs.join(QLatin1Char(':'));
    }
    QString result = text;
    return result.replace(QLatin1Char('.'), QLatin1Char(':'));
}

QString FormatSNMPValue(const QString& value, int valueType, const TSNMPEnumNames* enumNames)
{
    try {
        switch (valueType) {
        case mvtNull:
            return QStringLiteral("<null>");
        case mvtInteger32:
            if (enumNames) {
                static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+$"));
                // Only plain decimal text is looked up among the names; an integer without a
                // matching name is returned as it came.
                const auto n = decimal.match(value).hasMatch() ? TryStrToInt(value) : std::nullopt;
                if (n) {
                    for (const TSNMPEnumName& e : *enumNames)
                        if (e.Value == *n)
                            return QStringLiteral("%1 (%2)").arg(e.Name, value);
                }
            }
            return value;
        case mvtOID:
            // "0.0" is the conventional null OID.
            return value == QLatin1String("0.0") ? QStringLiteral("<null>") : value;
        case mvtTimeTicks:
            return FormatTimeTicks(value);
        case mvtMACAddress:
            return FormatPhysAddress(value);
        default:
            return TrimView(value).toString();
        }
    } catch (const std::exception&) {
        // A value that does not fit its type is shown as it came.
        return value;
    }
}

QString GetParentOID(const QString& oid)
{
    const qsizetype dot = oid.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : oid.left(dot);
}

QString GetLastOIDNode(const QString& oid)
{
    const qsizetype dot = oid.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? oid : oid.mid(dot + 1);
}

int CountOIDDots(const QString& text)
{
    return int(text.count(QLatin1Char('.')));
}

QString TrimLineStarts(const QString& text)
{
    QString result;
    result.reserve(text.size());
    // Starts true so that the first line is trimmed too: "  a\n\t b c" becomes "a\nb c".
    bool lineStart = true;
    for (QChar c : text) {
        // Line breaks are copied, so a line of blanks becomes empty but is not dropped.
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lineStart = true;
            result += c;
        } else if (lineStart && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            continue;
        } else {
            lineStart = false;
            result += c;
        }
    }
    return result;
}

} // namespace tarnel
