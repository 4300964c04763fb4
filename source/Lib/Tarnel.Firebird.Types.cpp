/*
 * Finds the first FieldTypeRecords row with the given type code whose SubType is equal or -1, else
 * nullopt.
 */
#include "Tarnel.Firebird.Types.h"

namespace tarnel {

std::optional<TTNLFieldTypeRecord> FindFieldTypeRecord(int32_t fieldTypeCode, int32_t subType)
{
    for (const auto& row : FieldTypeRecords) {
        if (row.FieldTypeCode == fieldTypeCode && (row.SubType == -1 || row.SubType == subType))
            return row;
    }
    return std::nullopt;
}

} // namespace tarnel
