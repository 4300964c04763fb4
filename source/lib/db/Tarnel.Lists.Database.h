// What the product database says about itself: its tables, how each field is shown, and each field's lookup
// values; and two small helpers of the session.
#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

namespace tarnel {

// One row of TNL_TABLES.
struct TTableListItem {
    QString TableName;
    QString ParentTableName;
    QString AssociatedViewName;  // may be empty
    QString DisplayName;
    bool UserEditable = false;
};

class TTableList {
public:
    // An empty display name becomes the caption form of the table name. Returns the new item's index.
    int Add(const QString& tableName, const QString& parentTableName, const QString& associatedViewName,
            const QString& displayName, bool userEditable);
    int Count() const { return static_cast<int>(m_items.size()); }
    TTableListItem& Items(int i) { return *m_items.at(static_cast<size_t>(i)); }
    const TTableListItem& Items(int i) const { return *m_items.at(static_cast<size_t>(i)); }
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TTableListItem>> m_items;
};

struct TLookupItem {
    QString Value;
    QString Description;
    int FontColour = -1;
    int BackgroundColour = -1;
    bool Bold = false, Italic = false, Underline = false;
};

class TTNLLookupList {
public:
    TLookupItem& Add(std::unique_ptr<TLookupItem> item);
    int Count() const { return static_cast<int>(m_items.size()); }
    TLookupItem& Items(int i) { return *m_items.at(static_cast<size_t>(i)); }
    const TLookupItem& Items(int i) const { return *m_items.at(static_cast<size_t>(i)); }

private:
    std::vector<std::unique_ptr<TLookupItem>> m_items;
};

// One flag per column of TNL_FIELDS, in the columns' order.
enum class TFieldPropertyFlag : unsigned {
    IsSystemField = 1u << 0,
    IsNotDeletable = 1u << 1,
    IsNotEditable = 1u << 2,
    PropertiesNotEditable = 1u << 3,
    IsInvisibleToUser = 1u << 4,
    IsFixedInGrid = 1u << 5,
    IsNotUpdateableInDiscovery = 1u << 6,
};
// The column of each flag, in the flags' order.
inline constexpr const char* kFieldPropertyFlagColumns[7] = {
    "IS_SYSTEM_FIELD",      "IS_NOT_DELETABLE", "IS_NOT_EDITABLE", "PROPERTIES_NOT_EDITABLE",
    "IS_INVISIBLE_TO_USER", "IS_FIXED_IN_GRID", "IS_NOT_UPDATEABLE_IN_DISCOVERY"};

struct TFieldPropertiesItem {
    QString TableName;
    QString FieldName;
    QString DisplayName;
    uint8_t LookupType = 0;  // 0 none, 1 kind "E", 2 kind "F"
    TTNLLookupList Lookups;
    unsigned Flags = 0;  // TFieldPropertyFlag bits
    int FontColour = -1;
    int BackgroundColour = -1;
    bool Bold = false, Italic = false, Underline = false;
    QString EditMask;
    bool IsURL = false;
    bool ShowInWebGrid = true;
    bool IsNonLogField = false;
    bool MandatoryField = false;

    bool HasFlag(TFieldPropertyFlag f) const { return (Flags & static_cast<unsigned>(f)) != 0; }
};

class TFieldPropertiesList {
public:
    // The first item with these names, ignoring case; -1 when none.
    int IndexOf(const QString& tableName, const QString& fieldName) const;
    // The existing item's index, else that of a new item appended.
    int Add(const QString& tableName, const QString& fieldName);
    int Count() const { return static_cast<int>(m_items.size()); }
    TFieldPropertiesItem& Items(int i) { return *m_items.at(static_cast<size_t>(i)); }
    const TFieldPropertiesItem& Items(int i) const { return *m_items.at(static_cast<size_t>(i)); }
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TFieldPropertiesItem>> m_items;
};

QVariant IfThenVariant(bool condition, const QVariant& trueValue, const QVariant& falseValue);
// "127." at the start or the whole text "LOCALHOST", ignoring case.
bool IsLocalHost(const QString& serverName);

}  // namespace tarnel
