/*
 * Holds a probe's named results and carries each value towards the database as SQL text. AddResult
 * declares a result, SetResult stores a value under a declared name together with a level, and
 * ResultValueToParam later turns the stored text into the value to bind. QuotedSQLString and
 * ResultValueToParam undo each other: O'Neil is held as 'O''Neil' and bound as O'Neil.
 */
#include "Tarnel.Network.HostDiscovery.Results.h"

#include "Tarnel.Exceptions.h"

namespace tarnel {

TIPDiscoveryResultList& TIPDiscoveryResultList::operator=(const TIPDiscoveryResultList& other)
{
    // Assign empties the target before it reads the source, so assigning a list to itself would
    // lose every item.
    if (this != &other)
        Assign(other);
    return *this;
}

TIPDiscoveryResultListItem& TIPDiscoveryResultList::AddResult(const QString& resultName, const QString& fieldName,
                                                              const QString& description, uint8_t supportedFieldTypes)
{
    if (FindByName(resultName))
        throw ETarnelError(QStringLiteral("A result named \"%1\" already exists.").arg(resultName));
    auto item = std::make_unique<TIPDiscoveryResultListItem>();
    item->ResultName = resultName;
    item->ResultFieldName = fieldName;
    item->ResultDescription = description;
    item->ResultSupportedFieldTypes = supportedFieldTypes;
    // Items live on the heap, so the returned reference stays valid while the vector grows, until
    // Clear or Assign drops the item.
    m_items.push_back(std::move(item));
    return *m_items.back();
}

// Unlike AddResult this makes no check for a name already present.
TIPDiscoveryResultListItem& TIPDiscoveryResultList::AddCopy(const TIPDiscoveryResultListItem& item)
{
    m_items.push_back(std::make_unique<TIPDiscoveryResultListItem>(item));
    return *m_items.back();
}

TIPDiscoveryResultListItem* TIPDiscoveryResultList::FindByName(const QString& name) const
{
    for (const auto& r : m_items)
        if (r->ResultName.compare(name, Qt::CaseInsensitive) == 0)
            return r.get();
    return nullptr;
}

TIPDiscoveryResultListItem* TIPDiscoveryResultList::FindByFieldName(const QString& fieldName) const
{
    for (const auto& r : m_items)
        if (r->ResultFieldName.compare(fieldName, Qt::CaseInsensitive) == 0)
            return r.get();
    return nullptr;
}

void TIPDiscoveryResultList::SetResult(const QString& resultName, const QVariant& value, bool quote, uint8_t level)
{
    TIPDiscoveryResultListItem* r = FindByName(resultName);
    if (!r)
        throw ETarnelError(QStringLiteral("Unknown resultname (\"%1\")").arg(resultName));
    // A column that already held text keeps it: Value and Level stay as they were. An empty string
    // counts as no value and may be replaced.
    if (r->ResultUpdateOnlyNullFields && r->CurrentValue.isValid() && !r->CurrentValue.isNull()
        && !r->CurrentValue.toString().isEmpty())
        return;
    // The text is cut before it is quoted, so the limit counts stored characters and cannot remove
    // the closing quote: with MaxLength 3, O'Neil becomes O'N and then 'O''N'.
    QString text = value.toString();
    if (r->MaxLength > 0)
        text = text.left(r->MaxLength);
    if (quote)
        text = QuotedSQLString(text);
    r->Value = text;
    // Level 0 makes the update writer skip a result that names no column.
    r->Level = r->ResultFieldName.isEmpty() ? 0 : level;
    Modified = true;
}

void TIPDiscoveryResultList::Assign(const TIPDiscoveryResultList& source)
{
    m_items.clear();
    for (const auto& r : source.m_items)
        AddCopy(*r);
    Modified = source.Modified;
}

QString QuotedSQLString(const QString& text)
{
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

platform::FbValue ResultValueToParam(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return {};
    const QString text = value.toString();
    const QString trimmed = text.trimmed();
    // Only the bare word means Null; a quoted 'NULL' fails this comparison and is bound as text.
    if (trimmed.compare(QLatin1String("NULL"), Qt::CaseInsensitive) == 0)
        return {};
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (trimmed.size() >= 2 && trimmed.startsWith(QLatin1Char('\'')) && trimmed.endsWith(QLatin1Char('\''))) {
        QString inner = trimmed.mid(1, trimmed.size() - 2);
        inner.replace(QStringLiteral("''"), QStringLiteral("'"));
        return platform::FbValue(inner);
    }
    // The moments the server knows by name; as texts it converts them when it stores them in a date column.
    static const struct {
        const char* keyword;
        const char* text;
    } kMoments[] = {
        {"current_timestamp", "now"}, {"current_date", "today"}, {"current_time", "now"},
        {"localtimestamp", "now"},    {"localtime", "now"},
    };
    for (const auto& m : kMoments)
        if (trimmed.compare(QLatin1String(m.keyword), Qt::CaseInsensitive) == 0)
            return platform::FbValue(QString::fromLatin1(m.text));
    return platform::FbValue(text);
}

} // namespace tarnel
