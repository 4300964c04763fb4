// Joins PDF documents that QPdfWriter made into one: their pages in order, each part's objects renumbered.
// Parts are painted on several threads at once, each a whole small document of its own.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>

namespace tarnel::platform {

class PdfJoiner {
public:
    explicit PdfJoiner(QIODevice& out) : m_out(out) {}

    // Appends the pages of one part. Raises EFileError when the part is not laid out as QPdfWriter writes.
    void Add(const QByteArray& part);
    // Writes the page tree, the catalogue and the cross-reference table.
    void Finish();

    int PageCount() const { return int(m_pages.size()); }

private:
    void write(const QByteArray& bytes);
    void writeObject(int number, const QByteArray& body);

    QIODevice& m_out;
    qint64 m_written = 0;
    QList<qint64> m_offsets{0}; // by object number; 0: not written yet
    QList<int> m_pages;
    QByteArray m_info;     // the first part's document information
    QByteArray m_pageTree; // the first part's page tree, after its list of pages
    int m_last = 3;        // highest object number used; 1 to 3 are the information, catalogue and page tree
};

} // namespace tarnel::platform
