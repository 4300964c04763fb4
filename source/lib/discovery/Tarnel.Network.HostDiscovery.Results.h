// The values a probe can produce for one address, and how each value reaches an update statement: held as
// the SQL text the original design wrote after "COLUMN=", turned into a bound parameter when written.
#pragma once

#include "FirebirdClient/FbValue.h"

#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

class TIPDiscoveryResultListItem {
public:
    QString ResultName;
    // Empty: the value is not written.
    QString ResultFieldName;
    // SQL text: a quoted literal, a bare number, NULL or 'now'; invalid while unassigned.
    QVariant Value;
    // The column's value before probing; invalid (Null) when there is no record or column.
    QVariant CurrentValue;
    QString ResultDescription;
    // A text column's length; longer values are cut. 0: no limit.
    int MaxLength = 0;
    uint8_t ResultSupportedFieldTypes = 0;
    bool ResultUpdateOnlyNullFields = false;
    // 0 not set in this probing, 1 set without an answer of the host, 2 set from an answer.
    uint8_t Level = 0;
};

class TIPDiscoveryResultList {
public:
    TIPDiscoveryResultList() = default;
    TIPDiscoveryResultList(const TIPDiscoveryResultList& other) { Assign(other); }
    TIPDiscoveryResultList& operator=(const TIPDiscoveryResultList& other);

    // Raises ETarnelError "A result named "%s" already exists." for a name already present (case ignored).
    TIPDiscoveryResultListItem& AddResult(const QString& resultName, const QString& fieldName,
                                          const QString& description, uint8_t supportedFieldTypes);
    // A copy of item with all its fields, appended.
    TIPDiscoveryResultListItem& AddCopy(const TIPDiscoveryResultListItem& item);
    TIPDiscoveryResultListItem* FindByName(const QString& name) const;
    TIPDiscoveryResultListItem* FindByFieldName(const QString& fieldName) const;
    // Raises ETarnelError "Unknown resultname ("%s")" for an unknown name.
    void SetResult(const QString& resultName, const QVariant& value, bool quote, uint8_t level);
    void Assign(const TIPDiscoveryResultList& source);
    void Clear() { m_items.clear(); }

    TIPDiscoveryResultListItem& Items(int index) const { return *m_items.at(static_cast<size_t>(index)); }
    int Count() const { return static_cast<int>(m_items.size()); }

    bool Modified = false;

private:
    std::vector<std::unique_ptr<TIPDiscoveryResultListItem>> m_items;
};

// Text enclosed in single quotes, every single quote inside doubled.
QString QuotedSQLString(const QString& text);

// The value an update binds for a result's SQL text: NULL (any case) gives Null; a quoted literal its inner
// text; current_timestamp, current_date, current_time and now/today give the text the server converts to
// that moment; anything else (a number) its text, left to the server to convert. Never SQL.
platform::FbValue ResultValueToParam(const QVariant& value);

} // namespace tarnel
