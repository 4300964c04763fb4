#include "FbDataSet.h"

#include <QScopeGuard>

#include <memory>
#include <vector>

namespace tarnel::platform {

namespace {
const FbValue kNull;

// Roughly what a row holds in memory: its values, their texts and blobs.
qsizetype RowBytes(const QList<FbValue>& row)
{
    qsizetype bytes = 0;
    for (const FbValue& v : row) {
        if (v.kind() == FbValue::Kind::Text)
            bytes += v.toString().size() * qsizetype(sizeof(QChar));
        else if (v.kind() == FbValue::Kind::Bytes)
            bytes += v.toBytes().size();
        bytes += qsizetype(sizeof(FbValue));
    }
    return bytes;
}
} // namespace

void FbDataSet::open(FbTransaction& tr, const QString& sql, const FbStatement::ParamLookup& params)
{
    // The caller already waits for the open where it may.
    m_stmt.closeCursor();
    forget();
    m_stmt.prepare(tr, sql);
    m_stmt.bind(tr, params);
    m_stmt.execute(tr);
    m_open = true;
    if (m_stmt.isSelect() && !m_fetchRunner) {
        m_direct = true;
        m_cursorEnded = false;
        m_eof = !m_stmt.fetch();
        m_count = m_eof ? 0 : 1;
    } else if (m_stmt.isSelect()) {
        m_cursorEnded = false;
        readAhead(true);
        takeNextRow();
    } else if (!m_stmt.row().isEmpty()) {
        // EXECUTE PROCEDURE: its one output row
        m_row = m_stmt.row();
        m_eof = false;
        m_count = 1;
    }
}

void FbDataSet::close()
{
    // Rows left unread: the server ends the cursor, so that waits as reading does.
    const bool unread = m_stmt.isCursorOpen();
    const auto reset = qScopeGuard([this] { forget(); });
    if (unread && m_fetchRunner)
        m_fetchRunner([this] { m_stmt.closeCursor(); });
    else if (unread)
        m_stmt.closeCursor();
}

void FbDataSet::forget()
{
    m_open = false;
    m_eof = true;
    m_count = 0;
    m_row.clear();
    m_ahead.clear();
    m_cursorEnded = true;
    m_direct = false;
}

void FbDataSet::readAhead(bool inPlace)
{
    struct Batch {
        std::vector<QList<FbValue>> rows;
        qsizetype bytes = 0;
        bool ended = false;
    };
    // Owned by the call as well: a call given up on finishes into it after this data set moved on.
    const auto batch = std::make_shared<Batch>();
    const size_t size = m_fetchRunner ? size_t(kFetchBatch) : 1;
    const auto read = [this, batch, size] {
        // Rows of large texts or blobs come fewer at a time; the first row of a batch comes however large.
        while (batch->rows.size() < size && batch->bytes < kFetchBatchBytes) {
            if (!m_stmt.isCursorOpen() || !m_stmt.fetch()) {
                batch->ended = true;
                return;
            }
            batch->rows.push_back(m_stmt.row());
            batch->bytes += RowBytes(batch->rows.back());
        }
    };
    if (inPlace || !m_fetchRunner)
        read();
    else
        m_fetchRunner(read);
    for (auto& row : batch->rows)
        m_ahead.push_back(std::move(row));
    m_cursorEnded = batch->ended;
}

void FbDataSet::takeNextRow()
{
    if (m_ahead.empty()) {
        m_row.clear();
        m_eof = true;
        return;
    }
    m_row = std::move(m_ahead.front());
    m_ahead.pop_front();
    m_eof = false;
    ++m_count;
}

void FbDataSet::next()
{
    if (m_eof)
        return;
    if (m_direct) {
        // Each row where the statement reads it: no copy on a console's hot path.
        bool more = false;
        try {
            more = m_stmt.isCursorOpen() && m_stmt.fetch();
        } catch (...) {
            m_eof = true;
            m_cursorEnded = true;
            throw;
        }
        if (more)
            ++m_count;
        else
            m_eof = m_cursorEnded = true;
        return;
    }
    if (m_ahead.empty() && !m_cursorEnded) {
        try {
            readAhead(false);
        } catch (...) {
            m_row.clear();
            m_eof = true;
            m_cursorEnded = true;
            throw;
        }
    }
    takeNextRow();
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
    const QList<FbValue>& row = m_direct ? m_stmt.row() : m_row;
    if (m_eof || index >= row.size())
        return kNull;
    return row[index];
}

}  // namespace tarnel::platform
