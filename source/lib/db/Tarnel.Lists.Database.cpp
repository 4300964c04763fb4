/*
 * Appends items to the session's in-memory lists and finds field entries by name. The lists hold
 * their items through owning pointers, so a reference to an item outlives the growth of its list,
 * until that list is cleared or destroyed. Two stateless helpers stand apart from the lists.
 */
#include "Tarnel.Lists.Database.h"

#include "Tarnel.Strings.h"

namespace tarnel {

// Appends without looking for an existing entry, so a table added twice is listed twice.
int TTableList::Add(const QString& tableName, const QString& parentTableName, const QString& associatedViewName,
                    const QString& displayName, bool userEditable)
{
    auto item = std::make_unique<TTableListItem>();
    item->TableName = tableName;
    item->ParentTableName = parentTableName;
    item->AssociatedViewName = associatedViewName;
    item->DisplayName = displayName.isEmpty() ? FieldNameToCaption(tableName) : displayName;
    item->UserEditable = userEditable;
    m_items.push_back(std::move(item));
    return Count() - 1;
}

TLookupItem& TTNLLookupList::Add(std::unique_ptr<TLookupItem> item)
{
    // The item must not be null: it is dereferenced for the returned reference.
    m_items.push_back(std::move(item));
    return *m_items.back();
}

int TFieldPropertiesList::IndexOf(const QString& tableName, const QString& fieldName) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i]->TableName.compare(tableName, Qt::CaseInsensitive) == 0 &&
            m_items[i]->FieldName.compare(fieldName, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

int TFieldPropertiesList::Add(const QString& tableName, const QString& fieldName)
{
    // Adding ("HOSTS", "NAME") and then ("hosts", "name") gives the same index twice, and the
    // first spelling stays.
    const int i = IndexOf(tableName, fieldName);
    if (i >= 0)
        return i;
    auto item = std::make_unique<TFieldPropertiesItem>();
    item->TableName = tableName;
    item->FieldName = fieldName;
    m_items.push_back(std::move(item));
    return Count() - 1;
}

QVariant IfThenVariant(bool condition, const QVariant& trueValue, const QVariant& falseValue)
{
    return condition ? trueValue : falseValue;
}

bool IsLocalHost(const QString& serverName)
{
    return serverName.left(4).compare(QLatin1String("127."), Qt::CaseInsensitive) == 0 ||
           serverName.compare(QLatin1String("LOCALHOST"), Qt::CaseInsensitive) == 0;
}

}  // namespace tarnel
