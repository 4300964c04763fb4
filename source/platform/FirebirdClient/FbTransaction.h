// A transaction that rolls back unless committed.
#pragma once

#include "FbAttachment.h"

#include <QByteArray>

namespace tarnel::platform {

// Transaction parameter items, as a value.
class FbTxOptions {
public:
    // write, nowait, record versions, read committed: readers see committed rows of others at once, and a
    // statement that meets a row locked by another transaction fails at once instead of waiting.
    static FbTxOptions readCommitted();
    // write, wait, concurrency (a snapshot).
    static FbTxOptions snapshot();
    // Read only, read committed, record versions: for readers that must not block anybody.
    static FbTxOptions readOnly();

    const QByteArray& tpb() const { return m_tpb; }

private:
    explicit FbTxOptions(QByteArray tpb) : m_tpb(std::move(tpb)) {}
    QByteArray m_tpb;
};

class FbTransaction {
public:
    // Starts at once on `db` (unless startNow is false), which must outlive the transaction.
    explicit FbTransaction(FbAttachment& db, const FbTxOptions& options = FbTxOptions::readCommitted(),
                           bool startNow = true);
    ~FbTransaction();  // rolls back when still active; a failure is logged, never thrown
    FbTransaction(FbTransaction&& other) noexcept;
    FbTransaction& operator=(FbTransaction&&) = delete;
    FbTransaction(const FbTransaction&) = delete;
    FbTransaction& operator=(const FbTransaction&) = delete;

    // Starts again with the same options after a commit or rollback; does nothing when active.
    void start();
    // Hard commit and rollback: the transaction ends. Calling either on an ended transaction does nothing.
    void commit();
    void rollback();
    // Commit that keeps the transaction (and its cursors) open.
    void commitRetaining();

    // False also when the transaction died with an earlier attachment (a lost connection).
    bool isActive() const { return m_handle != 0 && m_generation == m_db->generation(); }
    isc_tr_handle* handle() { return &m_handle; }
    FbAttachment& attachment() { return *m_db; }

private:
    FbAttachment* m_db;
    FbTxOptions m_options;
    isc_tr_handle m_handle = 0;
    uint64_t m_generation = 0;
    // Forgets a handle that died with an earlier attachment; true when one was forgotten.
    bool dropIfStale();
};

}  // namespace tarnel::platform
