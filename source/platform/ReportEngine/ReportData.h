// The rows a report shows: one data set, addressed in templates by its name and its fields' names or captions,
// walked forward by the layout once per pass.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class QDataStream;
class QIODevice;

namespace tarnel::platform {

struct ReportDataSet {
    QString Name = QStringLiteral("Tarnel_Data");
    QStringList FieldNames;
    QStringList Captions;
    // The rows, when they are held in memory; a report over a query gets them from a ReportRowSource instead.
    QList<QVariantList> Rows;

    // A field by its caption (what the templates of the Windows programs use), else by its name; -1 when none.
    int FieldIndex(const QString& nameOrCaption) const
    {
        for (int i = 0; i < Captions.size(); ++i)
            if (Captions[i].compare(nameOrCaption, Qt::CaseInsensitive) == 0)
                return i;
        for (int i = 0; i < FieldNames.size(); ++i)
            if (FieldNames[i].compare(nameOrCaption, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }
};

// Rows read forward, walk by walk.
class ReportRowSource {
public:
    virtual ~ReportRowSource() = default;
    // Begins a walk from the first row; `again` says that another walk follows this one.
    virtual void Start(bool again) = 0;
    // The next row's values; false after the last row.
    virtual bool Next(QVariantList& values) = 0;
};

// The rows of a ReportDataSet held in memory.
class ReportRowList : public ReportRowSource {
public:
    explicit ReportRowList(const QList<QVariantList>& rows) : m_rows(rows) {}
    void Start(bool) override { m_at = 0; }
    bool Next(QVariantList& values) override
    {
        if (m_at >= m_rows.size())
            return false;
        values = m_rows[m_at++];
        return true;
    }

private:
    const QList<QVariantList>& m_rows;
    qsizetype m_at = 0;
};

// Rows taken once from a forward-only reader (a query's cursor). When more than one walk is announced, the
// first one keeps what it reads: in memory up to memoryLimit bytes, beyond that in a temporary file of its
// own, so a report of any size holds a bounded amount of rows.
class SpooledRows : public ReportRowSource {
public:
    using Reader = std::function<bool(QVariantList&)>;
    explicit SpooledRows(Reader read, qint64 memoryLimit = 8 * 1024 * 1024);
    ~SpooledRows() override;
    SpooledRows(const SpooledRows&) = delete;
    SpooledRows& operator=(const SpooledRows&) = delete;

    void Start(bool again) override;
    bool Next(QVariantList& values) override;

    // Every row of the reader, counting those no walk has read yet.
    int RowCount();
    // Whether the kept rows went to a temporary file (for tests).
    bool SpilledToFile() const;

private:
    void keep(const QVariantList& values);
    void writePending();
    void check(const QDataStream& stream, const char* what) const;

    Reader m_read;
    qint64 m_memoryLimit;
    int m_walks = 0;
    bool m_keep = false;
    bool m_readerDone = false;
    int m_readCount = 0; // rows taken from the reader
    int m_at = 0;        // rows given in the current walk
    std::unique_ptr<QIODevice> m_spool;
    QByteArray m_pending; // rows kept for the temporary file, not yet written
    std::unique_ptr<QDataStream> m_stream;
};

} // namespace tarnel::platform
