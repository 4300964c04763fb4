/*
 * Checks how Firebird type and subtype numbers turn into a TFieldType, and pins the enum ordinals
 * and the record table next to it. Both tests read constant data, so they share no state and can
 * run in any order.
 */
#include "Tarnel.Firebird.Types.h"

#include <gtest/gtest.h>

using namespace tarnel;

TEST(FieldTypes, FirebirdTypeAndSubTypeMapToTheFirstMatchingRow)
{
    // The subtype decides within one type: 8 gives ftInteger with 0 but ftCurrency with 2. A pair
    // without a matching row, such as 16 with 1, gives ftUnknown.
    const struct {
        int32_t type;
        int32_t subType;
        TFieldType expected;
    } kCases[] = {
        {261, 0, TFieldType::ftMemo},     {261, 1, TFieldType::ftMemo},     {261, -2, TFieldType::ftFmtMemo},
        {261, -3, TFieldType::ftGraphic}, {8, 2, TFieldType::ftCurrency},   {8, 0, TFieldType::ftInteger},
        {16, 0, TFieldType::ftLargeint},  {16, 1, TFieldType::ftUnknown},   {37, 0, TFieldType::ftString},
        {14, 0, TFieldType::ftFixedChar}, {35, 0, TFieldType::ftTimeStamp}, {27, 0, TFieldType::ftUnknown},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(FieldTypeFromFirebird(c.type, c.subType), c.expected) << c.type << "/" << c.subType;
}

TEST(FieldTypes, OrdinalsAreTheStoredNumbers)
{
    // Query-collection files store these numbers.
    EXPECT_EQ(static_cast<int>(TFieldType::ftString), 1);
    EXPECT_EQ(static_cast<int>(TFieldType::ftFixedChar), 23);
    EXPECT_EQ(static_cast<int>(TFieldType::ftLargeint), 25);
    EXPECT_EQ(static_cast<int>(TFieldType::ftTimeStamp), 36);
    EXPECT_EQ(FieldTypeRecords.size(), 13u);
    // Index 11 is the twelfth of the 13 rows, so a row inserted before it fails here.
    EXPECT_STREQ(FieldTypeRecords[11].DisplayName, "Graphic (JPG)");
}
