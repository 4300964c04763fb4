/*
 * An editable table of file names with an optional number column, driven by three buttons and by
 * typing in the cells. m_previous holds the last accepted name of each row, index for index with
 * the table, so every insert or removal must change both. The code's own cell writes raise
 * m_filling, which keeps CellChanged for the user's edits. Clicks and edits run inside
 * RouteErrors, while direct callers of AddRow, SetFileName and DeleteCurrentRow get the
 * ETarnelError themselves.
 */
#include "Morwick.FileList.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Item data role on the number cell for a stored value, held apart from the text the user sees.
constexpr int kStoredRole = Qt::UserRole + 1;

} // namespace

TFileListGrid::TFileListGrid(const QString& numberCaption, const QString& newRowText, const QString& deleteHint,
                             QWidget* parent)
    : QWidget(parent)
{
    // An empty number caption gives a one-column table. The other methods test columnCount()
    // rather than a flag to learn whether numbers exist.
    m_table = new QTableWidget(0, numberCaption.isEmpty() ? 1 : 2, this);
    QStringList captions{QStringLiteral("Filename")};
    if (!numberCaption.isEmpty())
        captions << numberCaption;
    m_table->setHorizontalHeaderLabels(captions);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    if (!numberCaption.isEmpty())
        m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_table->verticalHeader()->hide();
    // Room for the header and two rows at least, however small the window.
    m_table->setMinimumHeight(m_table->horizontalHeader()->sizeHint().height()
                              + 2 * m_table->verticalHeader()->defaultSectionSize() + 2 * m_table->frameWidth());
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);

    m_add = new QPushButton(newRowText, this);
    m_add->setObjectName(QStringLiteral("btnAdd"));
    m_delete = new QPushButton(QStringLiteral("Remove"), this);
    m_delete->setObjectName(QStringLiteral("btnDelete"));
    m_delete->setToolTip(deleteHint);
    m_browse = new QPushButton(QStringLiteral("..."), this);
    m_browse->setObjectName(QStringLiteral("btnBrowse"));
    m_browse->setToolTip(QStringLiteral("Browse for the file of the current row"));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(m_add, 1);
    buttons->addWidget(m_browse);
    buttons->addWidget(m_delete);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
    layout->addLayout(buttons);

    connect(m_add, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { InsertNewRow(); }); });
    connect(m_delete, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { DeleteCurrentRow(); }); });
    connect(m_browse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] {
            // The row is -1 when no cell is current. A hook that hands that on to SetFileName
            // appends a row.
            if (OnBrowse)
                OnBrowse(CurrentRow());
        });
    });
    connect(m_table, &QTableWidget::cellChanged, this,
            [this](int row, int column) { RouteErrors(this, [&] { CellChanged(row, column); }); });
}

int TFileListGrid::RowCount() const
{
    return m_table->rowCount();
}

// Number and stored are filled independently: blank or unparsable text leaves number unset, while
// stored is set only if the cell carries the role. A row outside the table yields an empty TRow,
// since item() returns null there.
TFileListGrid::TRow TFileListGrid::Row(int row) const
{
    TRow r;
    if (const QTableWidgetItem* name = m_table->item(row, 0))
        r.fileName = name->text();
    if (m_table->columnCount() > 1) {
        if (const QTableWidgetItem* number = m_table->item(row, 1)) {
            bool ok = false;
            const qint64 value = number->text().trimmed().toLongLong(&ok);
            if (ok)
                r.number = value;
            const QVariant stored = number->data(kStoredRole);
            if (stored.isValid())
                r.stored = stored.toLongLong();
        }
    }
    return r;
}

int TFileListGrid::CurrentRow() const
{
    return m_table->currentRow();
}

void TFileListGrid::SetCurrentRow(int row)
{
    m_table->setCurrentCell(row, 0);
}

void TFileListGrid::Clear()
{
    m_table->setRowCount(0);
    m_previous.clear();
}

// The name is checked before anything is touched, so a throw leaves the table and m_previous as
// they were. Without a number column, number and stored are dropped.
void TFileListGrid::AddRow(const QString& fileName, std::optional<qint64> number, std::optional<qint64> stored)
{
    if (fileName.trimmed().isEmpty())
        throw ETarnelError(QStringLiteral("Filenames cannot be blank."));
    m_filling = true;
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    m_table->setItem(row, 0, new QTableWidgetItem(fileName));
    if (m_table->columnCount() > 1) {
        auto* item = new QTableWidgetItem(number ? QString::number(*number) : QString());
        if (stored)
            item->setData(kStoredRole, *stored);
        m_table->setItem(row, 1, item);
    }
    m_previous << fileName;
    m_filling = false;
    m_table->setCurrentCell(row, 0);
}

// A row outside the table, such as -1 from CurrentRow, appends instead of replacing. The number
// cell of an existing row is kept.
void TFileListGrid::SetFileName(int row, const QString& fileName)
{
    if (row < 0 || row >= RowCount()) {
        AddRow(fileName);
        return;
    }
    if (fileName.trimmed().isEmpty())
        throw ETarnelError(QStringLiteral("Filenames cannot be blank."));
    m_filling = true;
    m_table->setItem(row, 0, new QTableWidgetItem(fileName));
    m_previous[row] = fileName;
    m_filling = false;
}

void TFileListGrid::DeleteCurrentRow()
{
    const int row = CurrentRow();
    if (row < 0)
        return;
    // The grid keeps at least one row against deletion; only Clear empties it.
    if (RowCount() == 1)
        throw ETarnelError(QStringLiteral("You cannot delete the last item."));
    m_table->removeRow(row);
    m_previous.removeAt(row);
}

void TFileListGrid::InsertNewRow()
{
    // A new row waits for its name; a row left blank by an earlier add is reused.
    for (int row = 0; row < RowCount(); ++row) {
        if (Row(row).fileName.isEmpty()) {
            m_table->setCurrentCell(row, 0);
            m_table->editItem(m_table->item(row, 0));
            return;
        }
    }
    // setItem emits cellChanged at once, and the blank name would be refused by CellChanged. The
    // flag holds until m_previous has its matching entry, and drops before editing starts so that
    // the user's typing is checked.
    m_filling = true;
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    m_table->setItem(row, 0, new QTableWidgetItem(QString()));
    if (m_table->columnCount() > 1)
        m_table->setItem(row, 1, new QTableWidgetItem(QString()));
    m_previous << QString();
    m_filling = false;
    m_table->setCurrentCell(row, 0);
    m_table->editItem(m_table->item(row, 0));
}

// Runs after the edit is already in the cell, so refusing it means putting the old text back.
void TFileListGrid::CellChanged(int row, int column)
{
    if (m_filling || row < 0 || row >= m_previous.size())
        return;
    if (column == 0) {
        const QString text = m_table->item(row, 0)->text();
        if (text.trimmed().isEmpty()) {
            // setText would re-enter this method, hence the flag, which must be cleared before the
            // throw or later edits would go unchecked. In a new row, typing two spaces restores
            // the empty name and raises the error.
            m_filling = true;
            m_table->item(row, 0)->setText(m_previous.at(row));
            m_filling = false;
            throw ETarnelError(QStringLiteral("Filenames cannot be blank."));
        }
        m_previous[row] = text;
    } else {
        // The number column takes whole numbers or nothing; the user's number replaces a stored value.
        QTableWidgetItem* item = m_table->item(row, column);
        bool ok = false;
        const qint64 value = item->text().trimmed().toLongLong(&ok);
        m_filling = true;
        // The text is normalised: " 007 " becomes "7", while "-5" and "abc" become blank, without
        // an error.
        item->setText(ok && value >= 0 ? QString::number(value) : QString());
        // An invalid QVariant makes Row leave stored unset, even when the typed number was
        // rejected and the cell is now blank.
        item->setData(kStoredRole, QVariant());
        m_filling = false;
    }
}

} // namespace tarnel
