/*
 * Checks, without any database, how FbValue turns scaled integers into exact text and numbers, and
 * how FbParamBlock lays out its bytes and refuses items that are too long.
 */
#include "FirebirdClient/FbError.h"
#include "FirebirdClient/FbParamBlock.h"
#include "FirebirdClient/FbValue.h"

#include <gtest/gtest.h>
#include <limits>

using namespace tarnel::platform;

TEST(FbValue, ScaledNumbersAsExactText)
{
    // The edge cases are a fraction that needs padding (-5 at scale -2 is -0.05) and the smallest
    // int64_t, whose magnitude does not fit the type, so it cannot simply be negated.
    const struct {
        int64_t unscaled;
        int scale;
        const char* text;
        double number;
    } kCases[] = {
        {12345, -2, "123.45", 123.45},
        {-5, -2, "-0.05", -0.05},
        {5, 0, "5", 5},
        {0, -4, "0.0000", 0},
        {-1250, -3, "-1.250", -1.25},
        {std::numeric_limits<int64_t>::min(), -18, "-9.223372036854775808", -9.223372036854775808},
    };
    for (const auto& c : kCases) {
        const FbValue v = FbValue::scaled(c.unscaled, c.scale);
        EXPECT_EQ(v.toString(), QString::fromLatin1(c.text)) << c.text;
        EXPECT_DOUBLE_EQ(v.toDouble(), c.number) << c.text;
    }
    EXPECT_EQ(FbValue::scaled(12345, -2).toInt64(), 123);
    EXPECT_THROW(FbValue("12x").toInt64(), tarnel::EConvertError);
    EXPECT_EQ(FbValue().toString(), "");
    EXPECT_TRUE(FbValue::fromVariant(QVariant()).isNull());
    EXPECT_EQ(FbValue::fromVariant(QVariant(qlonglong(1) << 40)).toInt64(), qlonglong(1) << 40);
}

TEST(FbParamBlock, RefusesValuesTooLongForTheFormat)
{
    FbParamBlock dpb(isc_dpb_version1);
    EXPECT_NO_THROW(dpb.add(isc_dpb_user_name, QString(255, QLatin1Char('u'))));
    EXPECT_THROW(dpb.add(isc_dpb_user_name, QString(256, QLatin1Char('u'))), EFIBError);
    EXPECT_THROW(dpb.addSecret(isc_dpb_password, QString(256, QLatin1Char('p'))), EFIBError);
    // One version byte, then tag, length byte and 255 characters: 258 in all.
    EXPECT_EQ(dpb.size(), 1 + 2 + 255);  // the refused items left nothing behind

    FbParamBlock spb(0);
    spb.addTag(isc_action_svc_db_stats).addServiceString(isc_spb_dbname, "/x.fdb").addServiceInt(isc_spb_options, 4);
    // Strings carry a two-byte length and integers four bytes, both low byte first: 1 + (1 + 2 +
    // 6) + (1 + 4) = 15. The explicit size keeps the zero bytes.
    const QByteArray expected("\x0b\x6a\x06\x00/x.fdb\x6c\x04\x00\x00\x00", 15);
    EXPECT_EQ(QByteArray(spb.data(), spb.size()), expected);
    EXPECT_THROW(spb.addServiceString(isc_spb_dbname, QString(65536, QLatin1Char('d'))), EFIBError);
}
