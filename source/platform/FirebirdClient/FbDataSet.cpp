#include "FbDataSet.h"

namespace tarnel::platform {

namespace {
const FbValue kNull;
}

void FbDataSet::open(FbTransaction& tr, const QString& sql, const FbStatement::ParamLookup& params)
{
    close();
    m_stmt.prepare(tr, sql);
    m_stmt.bind(tr, params);
    m_stmt.execute(tr);
    m_open = true;
    m_count = 0;
    m_eof = true;
    if (m_stmt.isSelect()) {
        m_eof = !m_stmt.fetch();
    } else if (!m_stmt.row().isEmpty()) {
        m_eof = false;  // EXECUTE PROCEDURE: its one output row
    }
    if (!m_eof)
        m_count = 1;
}

void FbDataSet::close()
{
    m_stmt.closeCursor();
    m_open = false;
    m_eof = true;
    m_count = 0;
}

void FbDataSet::next()
{
    if (m_eof)
        return;
    if (m_stmt.isCursorOpen() && m_stmt.fetch()) {
        ++m_count;
        return;
    }
    m_eof = true;
}

const FbValue& FbDataSet::fieldByName(const QString& name) const
{
    const int i = m_stmt.columnIndex(name);
    if (i < 0)
        throw EFIBError(QStringLiteral("Field '%1' not found").arg(name));
    return field(i);
}

const FbValue& FbDataSet::field(int index) const
{
    if (index < 0 || index >= fieldCount())
        throw EFIBError(QStringLiteral("Field index %1 out of range").arg(index));
    if (m_eof || index >= m_stmt.row().size())
        return kNull;
    return m_stmt.row()[index];
}

}  // namespace tarnel::platform
