/*
 * Finds a field type by scanning the catalogue in row order, which settles ties: code 8 with
 * sub-type 0 gives ftInteger, not ftCurrency.
 */
#include "Tarnel.Firebird.Types.h"

namespace tarnel {

TFieldType FieldTypeFromFirebird(int32_t fieldType, int32_t subType)
{
    for (const auto& row : FieldTypeRecords) {
        if (row.FieldTypeCode == fieldType && (row.SubType == subType || subType == -1 || subType == 0))
            return row.DataType;
    }
    return TFieldType::ftUnknown;
}

} // namespace tarnel
