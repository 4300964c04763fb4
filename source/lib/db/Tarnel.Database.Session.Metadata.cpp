// The session's metadata: the table and field lists read at connect, the denied functions, and the small
// queries on column types and address and subnet totals.
#include "Tarnel.Database.Session.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Firebird.h"
#include "Tarnel.Strings.h"

namespace tarnel {

// Rebuilds the table list from its table. The list is emptied before the query, so a failing query
// leaves it empty and not with the previous database's tables.
void TTarnelDB::LoadTableProperties()
{
    m_tables.Clear();
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM TNL_TABLES"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto text = [&](const char* name) { return ds.fieldByName(QLatin1String(name)).toString(); };
        // Names are trimmed because fixed-length CHAR columns arrive padded with blanks, which
        // would defeat the comparison in GetTableViewName. The display name is kept as stored.
        m_tables.Add(text("TABLE_NAME").trimmed(), text("PARENT_TABLE_NAME").trimmed(),
                     text("ASSOCIATED_VIEW_NAME").trimmed(), text("DISPLAY_NAME"),
                     text("USER_EDITABLE") == QLatin1String("T"));
    }
}

// Fills the list in two passes: the field rows give the properties, then the lookup rows hang
// their values on the entry of the same table and field.
void TTarnelDB::LoadFieldProperties()
{
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM TNL_FIELDS"));
    // Emptied after the query has opened, so a query that fails leaves the previous list standing.
    m_fieldProperties.Clear();
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto value = [&](const char* name) -> const platform::FbValue& {
            return ds.fieldByName(QLatin1String(name));
        };
        const auto isT = [&](const char* name) { return value(name).toString() == QLatin1String("T"); };
        TFieldPropertiesItem& item = m_fieldProperties.Items(
            m_fieldProperties.Add(value("TABLE_NAME").toString().trimmed(), value("FIELD_NAME").toString().trimmed()));
        // Column i of kFieldPropertyFlagColumns sets bit i, so the order of that array fixes the
        // meaning of the bits. With "T" in columns 0 and 2 the flags become 1 + 4 = 5. A
        // lower-case "t" counts here, but not in isT.
        item.Flags = 0;
        for (int i = 0; i < 7; ++i)
            if (value(kFieldPropertyFlagColumns[i]).toString().compare(QLatin1String("T"), Qt::CaseInsensitive) == 0)
                item.Flags |= 1u << i;
        const QString lookup = value("LOOKUP_TYPE").toString().trimmed();
        // "F" gives 2, "E" gives 1, in either case of the letter; other contents give 0.
        item.LookupType = lookup.compare(QLatin1String("F"), Qt::CaseInsensitive) == 0   ? 2
                          : lookup.compare(QLatin1String("E"), Qt::CaseInsensitive) == 0 ? 1
                                                                                         : 0;
        const QString display = value("DISPLAY_NAME").toString();
        // Without a stored display name the caption is derived from the field name, so a column
        // still gets a heading.
        item.DisplayName = display.isEmpty() ? FieldNameToCaption(item.FieldName) : display;
        // NULL becomes -1, which keeps an unset colour apart from a stored 0.
        item.FontColour = value("FONT_COLOUR").isNull() ? -1 : static_cast<int>(value("FONT_COLOUR").toInt64());
        item.BackgroundColour =
            value("BACKGROUND_COLOUR").isNull() ? -1 : static_cast<int>(value("BACKGROUND_COLOUR").toInt64());
        item.Bold = isT("BOLD");
        item.Italic = isT("ITALIC");
        item.Underline = isT("UNDERLINE");
        item.ShowInWebGrid = isT("SHOW_IN_WEB_GRID");
        item.IsURL = isT("IS_URL");
        item.IsNonLogField = isT("IS_NON_LOG_FIELD");
        item.MandatoryField = isT("MANDATORY_FIELD");
        item.EditMask = value("EDIT_MASK").toString();
    }

    // The same connection serves the second query, which is possible because the loop over its
    // first result has ended.
    c->OpenQuery(QStringLiteral("SELECT * FROM FIELD_LOOKUPS"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto value = [&](const char* name) -> const platform::FbValue& {
            return ds.fieldByName(QLatin1String(name));
        };
        // Add is given the table and field pair again and the index it returns picks the entry
        // that receives this lookup.
        TFieldPropertiesItem& item = m_fieldProperties.Items(
            m_fieldProperties.Add(value("TABLE_NAME").toString().trimmed(), value("FIELD_NAME").toString().trimmed()));
        // One item per row, in the order the server returns them; ownership passes to the entry's
        // Lookups at the end of the loop body.
        auto lookup = std::make_unique<TLookupItem>();
        lookup->Value = value("LOOKUP_VALUE").toString();
        const QString description = value("LOOKUP_DESCRIPTION").toString();
        // A lookup without a description shows its raw value instead.
        lookup->Description = description.isEmpty() ? lookup->Value : description;
        // A NULL colour reads as 0 here, unlike the field entries.
        lookup->FontColour = value("FONT_COLOUR").isNull() ? 0 : static_cast<int>(value("FONT_COLOUR").toInt64());
        lookup->BackgroundColour =
            value("BACKGROUND_COLOUR").isNull() ? 0 : static_cast<int>(value("BACKGROUND_COLOUR").toInt64());
        lookup->Bold = value("BOLD").toString() == QLatin1String("T");
        lookup->Italic = value("ITALIC").toString() == QLatin1String("T");
        lookup->Underline = value("UNDERLINE").toString() == QLatin1String("T");
        item.Lookups.Add(std::move(lookup));
    }
}

void TTarnelDB::LoadDeniedFunctions()
{
    // Cleared before the SYSDBA check, so denials read for an earlier user do not carry over.
    // SYSDBA ends up with an empty list and no query is made.
    m_deniedFunctions.clear();
    if (IsSYSDBA())
        return;
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM V_DENIED_USER_FUNCTIONS"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next())
        m_deniedFunctions << ds.fieldByName(QStringLiteral("DENIED_FUNCTION")).toString().trimmed();
}

// Gives the upper-case name to read a table through: its view where one is listed, otherwise the
// table itself. "hosts" with the view "v_hosts" gives "V_HOSTS"; without a view, or when the table
// is not listed, it gives "HOSTS".
QString TTarnelDB::GetTableViewName(const QString& tableName) const
{
    for (int i = 0; i < m_tables.Count(); ++i) {
        const TTableListItem& t = m_tables.Items(i);
        if (t.TableName.compare(tableName, Qt::CaseInsensitive) == 0) {
            if (!t.AssociatedViewName.isEmpty())
                return t.AssociatedViewName.toUpper();
            break;
        }
    }
    return tableName.toUpper();
}

bool TTarnelDB::GetFieldTypeInfo(const QString& fieldName, const QString& tableName, int& length, TFieldType& fieldType)
{
    // Set before anything can fail, so a false result leaves -1 and ftUnknown and not the caller's
    // old values.
    length = -1;
    fieldType = TFieldType::ftUnknown;
    TBaseDBConnection* c = RequireConnection();
    // The three lists run in parallel, one place per parameter. The names are compared exactly,
    // and Firebird stores unquoted identifiers in upper case, so callers must pass them that way.
    c->SetParams({QStringLiteral("FIELD_NAME"), QStringLiteral("TABLE_NAME")},
                 {TFieldType::ftString, TFieldType::ftString}, {fieldName, tableName});
    c->OpenQuery(
        QStringLiteral("SELECT F.RDB$FIELD_LENGTH, F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE FROM RDB$RELATION_FIELDS R "
                       "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE "
                       "WHERE R.RDB$FIELD_NAME = :FIELD_NAME AND R.RDB$RELATION_NAME = :TABLE_NAME"));
    const platform::FbDataSet& ds = c->GetDataSet();
    if (ds.eof())
        return false;
    // Firebird keeps this length in bytes, not characters: a VARCHAR(10) in UTF8 gives 40.
    length = static_cast<int>(ds.field(0).toInt64());
    // The sub type may be NULL in the system table and then counts as 0.
    fieldType = FieldTypeFromFirebird(static_cast<int32_t>(ds.field(1).toInt64()),
                                      ds.field(2).isNull() ? 0 : static_cast<int32_t>(ds.field(2).toInt64()));
    return true;
}

int64_t TTarnelDB::TotalCount(TBaseDBConnection* connection, int64_t id, const char* procedure, const char* column,
                              const char* emptyText)
{
    // Without a connection of the caller's the session's own is used, which also restarts the
    // inactivity timeout. An id of 0 is sent as NULL: 42 gives "P_TOTAL_SUBNET_COUNT(42)", 0 gives
    // "P_TOTAL_SUBNET_COUNT(NULL)".
    TBaseDBConnection* c = connection ? connection : RequireConnection();
    const QString arg = id != 0 ? QString::number(id) : QStringLiteral("NULL");
    // The procedure name goes into the SQL text as it is, so it has to be a constant of the
    // program, as in the two callers below.
    c->OpenQuery(QStringLiteral("SELECT * FROM %1(%2)").arg(QLatin1String(procedure), arg));
    const platform::FbDataSet& ds = c->GetDataSet();
    // No row is an error and not a total of 0, so a caller cannot mistake a failed lookup for an
    // empty database.
    if (ds.eof())
        throw ETarnelDBError(QString::fromLatin1(emptyText));
    return ds.fieldByName(QLatin1String(column)).toInt64();
}

int64_t TTarnelDB::GetTotalAddressCount(TBaseDBConnection* connection, int64_t id)
{
    return TotalCount(connection, id, "P_TOTAL_ADDRESS_COUNT", "ADDRESS_COUNT", "Unable to retrieve address count.");
}

int64_t TTarnelDB::GetTotalSubnetCount(TBaseDBConnection* connection, int64_t id)
{
    return TotalCount(connection, id, "P_TOTAL_SUBNET_COUNT", "SUBNET_COUNT", "Unable to retrieve subnet count.");
}

// Changes none of the four flags: the values the caller put in them stand.
void TTarnelDB::CheckTableRights(const QString&, bool&, bool&, bool&, bool&) {}

} // namespace tarnel
