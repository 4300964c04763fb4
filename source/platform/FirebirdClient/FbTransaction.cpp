/*
 * Builds transaction parameter buffers and takes one Firebird transaction through start, commit
 * and rollback. A transaction remembers the attachment's generation from its start; once the two
 * differ, the handle belongs to a lost connection and dropIfStale() forgets it. The operations
 * make that check before they use m_handle, where 0 means no active transaction.
 */
#include "FbTransaction.h"

#include <QDebug>

namespace tarnel::platform {

namespace {
// The transaction existence block isc_start_multiple reads (the client library's own layout).
struct FbTeb {
    // The library reads these fields by their place in memory, so their order and types must not
    // change.
    isc_db_handle* database;
    int tpbLength;
    const char* tpb;
};

QByteArray Tpb(std::initializer_list<char> items)
{
    // A parameter buffer has to begin with its version byte; the items follow in the order given.
    QByteArray b;
    b.append(static_cast<char>(isc_tpb_version3));
    for (char c : items)
        b.append(c);
    return b;
}
}  // namespace

FbTxOptions FbTxOptions::readCommitted()
{
    return FbTxOptions(Tpb({isc_tpb_write, isc_tpb_nowait, isc_tpb_rec_version, isc_tpb_read_committed}));
}

FbTxOptions FbTxOptions::snapshot()
{
    return FbTxOptions(Tpb({isc_tpb_write, isc_tpb_wait, isc_tpb_concurrency}));
}

FbTxOptions FbTxOptions::readOnly()
{
    return FbTxOptions(Tpb({isc_tpb_read, isc_tpb_nowait, isc_tpb_rec_version, isc_tpb_read_committed}));
}

FbTransaction::FbTransaction(FbAttachment& db, const FbTxOptions& options, bool startNow)
    : m_db(&db), m_options(options)
{
    if (startNow)
        start();
}

bool FbTransaction::dropIfStale()
{
    if (m_handle != 0 && m_generation != m_db->generation()) {
        // Only the local copy is cleared, with no call to the server, since the handle means
        // nothing to the newer attachment.
        m_handle = 0;
        return true;
    }
    return false;
}

void FbTransaction::start()
{
    // Without this a dead handle would pass for an active transaction, and the next test would
    // return without starting one.
    dropIfStale();
    if (m_handle != 0)
        return;
    if (!m_db->isAttached())
        throw EFIBError(QStringLiteral("Database not attached"));
    FbTeb teb{m_db->handle(), static_cast<int>(m_options.tpb().size()), m_options.tpb().constData()};
    FbStatus st;
    isc_start_multiple(st.vector(), &m_handle, 1, &teb);
    m_db->check(st, "isc_start_transaction");
    m_generation = m_db->generation();
}

FbTransaction::~FbTransaction()
{
    if (dropIfStale() || m_handle == 0)
        return;
    // An exception that leaves a destructor ends the program, so a failed rollback goes no further
    // than the log.
    try {
        rollback();
    } catch (const std::exception& e) {
        qWarning("Rolling back a transaction failed: %s", e.what());
    }
}

FbTransaction::FbTransaction(FbTransaction&& other) noexcept
    : m_db(other.m_db), m_options(other.m_options), m_handle(other.m_handle), m_generation(other.m_generation)
{
    // The destructor of the moved-from object must find no handle, or it would roll back the
    // transaction that now belongs here.
    other.m_handle = 0;
}

void FbTransaction::commit()
{
    // Losing the connection means the work was not committed by this call, so the caller is told.
    // rollback() stays silent in the same case because nothing is left to undo.
    if (dropIfStale())
        throw EFIBError(QStringLiteral("The transaction was lost with its connection"));
    if (m_handle == 0)
        return;
    FbStatus st;
    isc_commit_transaction(st.vector(), &m_handle);
    // Cleared before check() can raise, so that the destructor does not try to roll back on a
    // missing attachment. When the commit fails on a live attachment the handle stays, and the
    // caller can still roll back.
    if (st.failed() && !m_db->isAttached())
        m_handle = 0;
    m_db->check(st, "isc_commit_transaction");
    if (!m_db->isAttached())
        m_handle = 0;
}

void FbTransaction::rollback()
{
    if (dropIfStale() || m_handle == 0)
        return;
    FbStatus st;
    isc_rollback_transaction(st.vector(), &m_handle);
    if (st.failed()) {
        // A transaction whose attachment is gone ends with it.
        if (!m_db->isAttached() || st.isLostConnection()) {
            m_handle = 0;
        }
    }
    m_db->check(st, "isc_rollback_transaction");
}

void FbTransaction::commitRetaining()
{
    // Unlike commit(), an ended transaction is an error here, because the caller expects to go on
    // working in it.
    if (dropIfStale() || m_handle == 0)
        throw EFIBError(QStringLiteral("Transaction is not active"));
    FbStatus st;
    isc_commit_retaining(st.vector(), &m_handle);
    m_db->check(st, "isc_commit_retaining");
}

}  // namespace tarnel::platform
