/*
 * Runs a stored procedure through a generated EXECUTE PROCEDURE statement whose inputs come from
 * the system tables. When the name changes or m_stmt is no longer prepared, execute() has
 * describe() read the parameters through m_meta and prepares anew; otherwise the prepared
 * statement is bound and run again without catalog queries. The output row is then copied into
 * m_outputs for output() to search.
 */
#include "FbStoredProc.h"

namespace tarnel::platform {

QString FbQuoteIdentifier(const QString& name)
{
    QString inner = name;
    // A quote inside the name would otherwise end the identifier early: a"b becomes "a""b".
    inner.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString FbNormalizeIdentifier(const QString& name)
{
    const QString t = name.trimmed();
    // A lone quote character both starts and ends with a quote, so the length test is needed to
    // keep it out of this branch.
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        return t.mid(1, t.size() - 2).replace(QLatin1String("\"\""), QLatin1String("\""));
    return t.toUpper();
}

void FbStoredProc::describe(FbTransaction& tr, const QString& name)
{
    m_inputs.clear();
    m_outputNames.clear();
    const FbValue nameValue(name);
    // Both queries have a single marker, so the name asked for is ignored. The returned pointer
    // refers to nameValue, which lives until describe() ends.
    auto lookup = [&](const QString&) { return &nameValue; };

    // Existence needs its own query, because a procedure without parameters gives no rows below,
    // just like an unknown one.
    m_meta.prepare(tr, QStringLiteral("select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :NAME "
                                      "and RDB$PACKAGE_NAME is null"));
    m_meta.bind(tr, lookup);
    m_meta.execute(tr);
    const bool found = m_meta.fetch() && m_meta.row().value(0).toInt64() > 0;
    m_meta.closeCursor();
    if (!found)
        throw EFIBError(QStringLiteral("Procedure '%1' not found").arg(name));

    // The sort puts inputs (type 0) first and keeps each group in declared order; execute() relies
    // on that when it lists markers by position.
    m_meta.prepare(tr, QStringLiteral("select trim(RDB$PARAMETER_NAME), RDB$PARAMETER_TYPE from "
                                      "RDB$PROCEDURE_PARAMETERS where RDB$PROCEDURE_NAME = :NAME and "
                                      "RDB$PACKAGE_NAME is null order by RDB$PARAMETER_TYPE, RDB$PARAMETER_NUMBER"));
    m_meta.bind(tr, lookup);
    m_meta.execute(tr);
    while (m_meta.fetch()) {
        const QString param = m_meta.row().value(0).toString();
        if (m_meta.row().value(1).toInt64() == 0)
            m_inputs << param;
        else
            m_outputNames << param;
    }
}

void FbStoredProc::execute(FbTransaction& tr, const QString& procName, const FbStatement::ParamLookup& params)
{
    m_outputs.clear();
    const QString name = FbNormalizeIdentifier(procName);
    if (name != m_name || !m_stmt.isPrepared()) {
        // Forgotten until the prepare succeeds. If describe() or prepare() throws, the next call
        // with the same name starts over instead of running the older statement.
        m_name.clear();
        describe(tr, name);
        QStringList markers;
        for (const auto& in : m_inputs)
            markers << QLatin1Char(':') + FbQuoteIdentifier(in);
        QString sql = QStringLiteral("execute procedure ") + FbQuoteIdentifier(name);
        if (!markers.isEmpty())
            sql += QLatin1Char('(') + markers.join(QLatin1String(", ")) + QLatin1Char(')');
        m_stmt.prepare(tr, sql);
        m_name = name;
    }
    m_stmt.bind(tr, params);
    m_stmt.execute(tr);
    const auto& row = m_stmt.row();
    for (int i = 0; i < m_stmt.columnCount(); ++i)
        m_outputs << FbProcOutput{m_stmt.columnNames()[i], row.value(i)};
}

const FbValue* FbStoredProc::output(const QString& name) const
{
    // The pointer leads into m_outputs and is valid only until the next execute(), which clears
    // the list.
    for (const auto& o : m_outputs)
        if (o.name.compare(name, Qt::CaseInsensitive) == 0)
            return &o.value;
    return nullptr;
}

}  // namespace tarnel::platform
