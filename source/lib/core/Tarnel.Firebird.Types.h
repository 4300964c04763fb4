// The catalogue of database field types that the product schema uses.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

namespace tarnel {

// Data-set field type ordinals. Query-collection files store these numbers, so the values are fixed.
enum class TFieldType : uint8_t {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftParadoxOle = 19,
    ftDBaseOle = 20,
    ftTypedBinary = 21,
    ftCursor = 22,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25,
    ftADT = 26,
    ftArray = 27,
    ftReference = 28,
    ftDataSet = 29,
    ftOraBlob = 30,
    ftOraClob = 31,
    ftVariant = 32,
    ftInterface = 33,
    ftIDispatch = 34,
    ftGuid = 35,
    ftTimeStamp = 36,
    ftFMTBcd = 37,
};

struct TTNLFieldTypeRecord {
    TFieldType DataType;
    const char* DisplayName;
    int32_t FieldTypeCode; // RDB$FIELD_TYPE
    int32_t SubType;       // RDB$FIELD_SUB_TYPE, -1 when it does not matter
    const char* SQLTypeName;
};

inline constexpr std::array<TTNLFieldTypeRecord, 13> FieldTypeRecords{{
    {TFieldType::ftString, "String", 37, -1, "VARCHAR"},
    {TFieldType::ftFixedChar, "Char", 14, -1, "CHAR"},
    {TFieldType::ftInteger, "Integer", 8, -1, "INTEGER"},
    {TFieldType::ftSmallint, "Small Integer", 7, -1, "SMALLINT"},
    {TFieldType::ftFloat, "Floating Point", 10, -1, "FLOAT"},
    {TFieldType::ftCurrency, "Decimal", 8, 2, "DECIMAL"},
    {TFieldType::ftTimeStamp, "Timestamp", 35, -1, "TIMESTAMP"},
    {TFieldType::ftDate, "Date", 12, -1, "DATE"},
    {TFieldType::ftTime, "Time", 13, -1, "TIME"},
    {TFieldType::ftMemo, "Memo", 261, 1, "BLOB"},
    {TFieldType::ftFmtMemo, "Formatted Memo", 261, -2, "BLOB"},
    {TFieldType::ftGraphic, "Graphic (JPG)", 261, -3, "BLOB"},
    {TFieldType::ftLargeint, "64 bit Integer", 16, 0, "BIGINT"},
}};

// The data-set field type of the first catalogue row with this type code and sub-type; a sub-type of
// -1 or 0 matches any row's. ftUnknown when no row matches.
TFieldType FieldTypeFromFirebird(int32_t fieldType, int32_t subType);

} // namespace tarnel
