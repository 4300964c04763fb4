/*
 * Builds the mask tables that are indexed by prefix length. Each is filled once, when its function
 * is first called, and later calls return the same constant array. A row starts with its binary
 * mask, from which the readable mask is cut in octets or groups. IPv6 host counts can exceed 64
 * bits, so they are worked out as decimal text.
 */
#include "Tarnel.IP.Types.h"

#include <QStringList>

#include <algorithm>

namespace tarnel {

const std::array<THexNibble, 16> HexNibbleLookup = {{
    {'0', "0000"},
    {'1', "0001"},
    {'2', "0010"},
    {'3', "0011"},
    {'4', "0100"},
    {'5', "0101"},
    {'6', "0110"},
    {'7', "0111"},
    {'8', "1000"},
    {'9', "1001"},
    {'A', "1010"},
    {'B', "1011"},
    {'C', "1100"},
    {'D', "1101"},
    {'E', "1110"},
    {'F', "1111"},
}};

namespace {

// Decimal digits of 2^power, and of 2^power - subtract (subtract small, result not negative).
QString PowerOfTwoText(int power, int subtract)
{
    std::string digits = "1";  // least significant first
    for (int p = 0; p < power; ++p) {
        int carry = 0;
        for (char& d : digits) {
            // Doubles the number digit by digit: 8 becomes 16, stored as '6' with a carry that is
            // appended as '1'.
            const int v = (d - '0') * 2 + carry;
            d = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry)
            digits.push_back(static_cast<char>('0' + carry));
    }
    for (int s = 0; s < subtract; ++s) {
        size_t i = 0;
        // Borrows through zeros. The value must still be above zero, or the loop would run past
        // the last digit.
        while (digits[i] == '0')
            digits[i++] = '9';
        --digits[i];
    }
    // Borrowing can leave a zero in front: 16 - 7 gives "09", trimmed to "9". One digit always
    // remains.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::reverse(digits.begin(), digits.end());
    return QString::fromLatin1(digits);
}

QString BinaryOf(uint64_t value)
{
    // The loop below would return an empty text for zero.
    if (value == 0)
        return QStringLiteral("0");
    QString result;
    for (; value; value >>= 1)
        result.prepend(QLatin1Char(value & 1 ? '1' : '0'));
    return result;
}

QString BinaryMaskText(int ones, int width)
{
    return QString(ones, QLatin1Char('1')) + QString(width - ones, QLatin1Char('0'));
}

}  // namespace

const std::array<TMaskLookupRecord, 33>& IPv4MaskLookup()
{
    static const auto table = [] {
        std::array<TMaskLookupRecord, 33> rows;
        for (int n = 0; n <= 32; ++n) {
            auto& r = rows[n];
            r.BinaryMask = BinaryMaskText(n, 32);
            QStringList octets;
            for (int o = 0; o < 4; ++o)
                octets << QString::number(r.BinaryMask.mid(o * 8, 8).toUInt(nullptr, 2))
                              .rightJustified(3, QLatin1Char('0'));
            r.Mask = octets.join(QLatin1Char('.'));
            // Network and broadcast address are left out: a /24 gives 256 - 2 = 254. That formula
            // would give 0 for a /31 and wrap below zero for a /32, so these are set to 2 and 1,
            // matching GetFirstHostAddress and GetLastHostAddress.
            const uint64_t count = n <= 30 ? (uint64_t{1} << (32 - n)) - 2 : n == 31 ? 2 : 1;
            r.HostCount = QString::number(count);
            r.BinaryHostCount = BinaryOf(count);
        }
        return rows;
    }();
    return table;
}

const std::array<TMaskLookupRecord, 129>& IPv6MaskLookup()
{
    static const auto table = [] {
        std::array<TMaskLookupRecord, 129> rows;
        for (int n = 0; n <= 128; ++n) {
            auto& r = rows[n];
            r.BinaryMask = BinaryMaskText(n, 128);
            QStringList groups;
            for (int g = 0; g < 8; ++g)
                groups << QString::number(r.BinaryMask.mid(g * 16, 16).toUInt(nullptr, 2), 16)
                              .toUpper()
                              .rightJustified(4, QLatin1Char('0'));
            r.Mask = groups.join(QLatin1Char(':'));
            // The full space is stored as 2^128 - 1, which is 128 ones; 2^128 itself would take
            // 129 binary digits.
            if (n == 0) {
                r.HostCount = PowerOfTwoText(128, 1);
                r.BinaryHostCount = QString(128, QLatin1Char('1'));
            } else if (n == 128) {
                r.HostCount = QStringLiteral("0");
                r.BinaryHostCount = QStringLiteral("0");
            } else {
                // At /64 this is already 18446744073709551616, one more than a uint64_t can hold.
                r.HostCount = PowerOfTwoText(128 - n, 0);
                r.BinaryHostCount = QLatin1Char('1') + QString(128 - n, QLatin1Char('0'));
            }
        }
        return rows;
    }();
    return table;
}

}  // namespace tarnel
