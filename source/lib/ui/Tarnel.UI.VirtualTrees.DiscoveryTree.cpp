/*
 * Shows a network discovery as a flat table, one row per subnet, with a painted bar for how far
 * each has come. The tree passes reports on to its model: a subnet progress report finds or adds
 * the subnet's row and sets its position and size, while a completed address only raises one of
 * two counts on a row already there. Progress for a subnet therefore has to arrive before its
 * addresses complete, or those results are dropped. Texts, icon and bars are worked out from the
 * row's fields when a cell is drawn, so an update only has to announce its row as changed.
 */
#include "Tarnel.UI.VirtualTrees.DiscoveryTree.h"

#include "Tarnel.IP.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <cmath>

namespace tarnel {

namespace {

// Must match the position of the progress title in the list given to SetColumns; the delegate
// paints bars in this column whatever its title says.
constexpr int kProgressColumn = 7;

// Falls back to the address as given when shortening yields nothing, so the cell still shows the
// text.
QString ShortForm(const QString& address)
{
    const QString shortForm = ShortenIPAddress(address, false);
    return shortForm.isEmpty() ? address : shortForm;
}

// Rounds to the nearest pixel; whole must not be zero, which the caller checks first.
int Share(int part, int whole, int width)
{
    return static_cast<int>(std::lround(double(part) / double(whole) * double(width)));
}

// Draws the bars over the cell after its ordinary painting.
class TProgressDelegate : public QStyledItemDelegate {
public:
    TProgressDelegate(TDiscoveryTreeModel& model, QObject* parent) : QStyledItemDelegate(parent), m_model(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (index.column() != kProgressColumn)
            return;
        const TDiscoveryTreeRow& row = m_model.Row(index.row());
        // A row with no size or no address begun keeps its plain, empty cell, without even the
        // frame.
        if (row.AddressCount <= 0 || row.AddressIndex <= 0)
            return;
        const TDiscoveryProgressBars bars = DiscoveryProgressBars(option.rect, row);
        painter->save();
        // Black inset by one pixel and white by two leave a one-pixel frame; the bars are inset by
        // three, so a white gap stays inside it.
        painter->fillRect(option.rect.adjusted(1, 1, -1, -1), Qt::black);
        painter->fillRect(option.rect.adjusted(2, 2, -2, -2), Qt::white);
        const QRect& r = bars.Inner;
        // The bars overlap from the same left edge, so the order matters: answered covers part of
        // finished, which covers part of started, and what stays visible is the difference between
        // them.
        painter->fillRect(QRect(r.left(), r.top(), bars.Started, r.height()), QColor(0, 0, 0x80));
        painter->fillRect(QRect(r.left(), r.top(), bars.Finished, r.height()), QColor(0, 0, 0xff));
        painter->fillRect(QRect(r.left(), r.top(), bars.Answered, r.height()), QColor(0, 0x80, 0));
        painter->restore();
    }

private:
    TDiscoveryTreeModel& m_model;
};

} // namespace

// For a cell 85 wide the inner width is 79. With 254 addresses, 127 started, 30 contacted and 70
// not contacted, the bars are 40, 31 and 9 pixels long.
TDiscoveryProgressBars DiscoveryProgressBars(const QRect& cell, const TDiscoveryTreeRow& row)
{
    TDiscoveryProgressBars bars;
    bars.Inner = cell.adjusted(3, 3, -3, -3);
    if (row.AddressCount <= 0)
        return bars;
    // A column dragged narrower than the six pixels of inset would otherwise give negative
    // lengths.
    const int width = std::max(0, bars.Inner.width());
    bars.Started = Share(row.AddressIndex, row.AddressCount, width);
    bars.Finished = Share(row.Contacted + row.NotContacted, row.AddressCount, width);
    bars.Answered = Share(row.Contacted, row.AddressCount, width);
    return bars;
}

TDiscoveryTreeModel::TDiscoveryTreeModel(QObject* parent) : QAbstractTableModel(parent) {}

int TDiscoveryTreeModel::rowCount(const QModelIndex& parent) const
{
    // Rows have no children; answering 0 for a valid parent keeps the tree view from nesting the
    // table inside itself.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TDiscoveryTreeModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_titles.size());
}

QVariant TDiscoveryTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TDiscoveryTreeRow& row = Row(index.row());
    const int finished = row.Contacted + row.NotContacted;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case 0:
            return ShortForm(row.Subnet);
        case 1:
            // Once the index reaches the count there is a dash in place of the current address.
            return row.AddressIndex == row.AddressCount ? QStringLiteral("-") : ShortForm(row.IPAddress);
        case 2:
            return QString::number(row.CIDR);
        case 3:
            return QString::number(row.AutoNetID);
        case 4:
            return QString::number(row.Contacted);
        case 5:
            return QString::number(row.NotContacted);
        case 6:
            return QString::number(finished);
        // The progress column has no text, so the delegate's ordinary painting leaves room for the
        // bars.
        default:
            return QString();
        }
    }
    if (role == Qt::FontRole && index.column() == 0) {
        QFont bold;
        bold.setBold(true);
        return bold;
    }
    if (role == Qt::DecorationRole && index.column() == 0) {
        // The second image marks a subnet whose contacted and not contacted counts add up to its
        // address count; with too few images loaded the cell simply has no icon.
        const int image = finished == row.AddressCount ? 1 : 0;
        if (image < m_images.size())
            return m_images.at(image);
    }
    return {};
}

QVariant TDiscoveryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_titles.size())
        return m_titles.at(section);
    return {};
}

void TDiscoveryTreeModel::SetColumnTitles(const QStringList& titles)
{
    // A full reset, because the number of titles is also the number of columns.
    beginResetModel();
    m_titles = titles;
    endResetModel();
}

int TDiscoveryTreeModel::FindSubnetNode(const QString& subnet, int cidr, int64_t autoNetID) const
{
    for (int i = rowCount() - 1; i >= 0; --i) {
        const TDiscoveryTreeRow& row = Row(i);
        if (row.AutoNetID == autoNetID && row.Subnet.compare(subnet, Qt::CaseInsensitive) == 0
            && (cidr == 0 || row.CIDR == cidr))
            return i;
    }
    return -1;
}

int TDiscoveryTreeModel::SubnetProgress(const TSubnetProgressRec& progress)
{
    int i = FindSubnetNode(progress.Subnet, progress.CIDR, progress.AutoNetID);
    if (i < 0) {
        i = rowCount();
        beginInsertRows({}, i, i);
        m_rows.emplace_back();
        endInsertRows();
    }
    // The contacted and not contacted counts are left alone, so repeated reports for a subnet move
    // its position without losing its results.
    TDiscoveryTreeRow& row = m_rows[static_cast<size_t>(i)];
    row.AutoNetID = progress.AutoNetID;
    row.Subnet = progress.Subnet;
    row.IPAddress = progress.IPAddress;
    row.CIDR = progress.CIDR;
    row.AddressIndex = progress.AddressIndex;
    row.AddressCount = progress.AddressCount;
    emit dataChanged(index(i, 0), index(i, columnCount() - 1));
    return i;
}

int TDiscoveryTreeModel::AddressComplete(const TIPCompleteRec& complete)
{
    // Looked up without a mask, so the result counts towards the newest row of that subnet and
    // network.
    const int i = FindSubnetNode(complete.Subnet, 0, complete.AutoNetID);
    if (i < 0)
        return -1;
    TDiscoveryTreeRow& row = m_rows[static_cast<size_t>(i)];
    if (complete.Responded)
        ++row.Contacted;
    else
        ++row.NotContacted;
    emit dataChanged(index(i, 0), index(i, columnCount() - 1));
    return i;
}

void TDiscoveryTreeModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

TVirtualDiscoveryTree::TVirtualDiscoveryTree(QWidget* parent)
    : QTreeView(parent), m_model(new TDiscoveryTreeModel(this))
{
    setModel(m_model);
    // The view does not take ownership of a delegate; the parent given here is what deletes it.
    setItemDelegate(new TProgressDelegate(*m_model, this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Grid lines between rows and columns.
    setStyleSheet(QStringLiteral("QTreeView::item { border-right: 1px solid #d0d0d0; "
                                 "border-bottom: 1px solid #d0d0d0; }"));
    header()->setVisible(true);
    header()->setStretchLastSection(true);
    SetColumns({QStringLiteral("Subnet"), QStringLiteral("IP Address"), QStringLiteral("CIDR"),
                QStringLiteral("Auto Net ID"), QStringLiteral("Contacted"), QStringLiteral("Not Contacted"),
                QStringLiteral("Total"), QStringLiteral("Progress")},
               {140, 120, 40, 70, 85, 85, 85, 85});
}

void TVirtualDiscoveryTree::SetColumns(const QStringList& titles, const QList<int>& widths)
{
    // Titles go first, since they create the columns whose widths are set next; surplus widths or
    // titles are ignored.
    m_model->SetColumnTitles(titles);
    for (int i = 0; i < widths.size() && i < titles.size(); ++i)
        setColumnWidth(i, widths.at(i));
}

void TVirtualDiscoveryTree::SubnetProgress(const TSubnetProgressRec& progress)
{
    // The row is valid even for a new subnet, because the model adds it before returning.
    const int i = m_model->SubnetProgress(progress);
    if (AutoScroll)
        scrollTo(m_model->index(i, 0), QAbstractItemView::PositionAtCenter);
}

void TVirtualDiscoveryTree::AddressComplete(const TIPCompleteRec& complete)
{
    m_model->AddressComplete(complete);
}

void TVirtualDiscoveryTree::ClearRows()
{
    m_model->Clear();
}

// Changes nothing in the tree; the totals only go to the host's callback, if one is set.
void TVirtualDiscoveryTree::OverallProgress(int progressPos, int progressMax, int totalDiscovered)
{
    if (OnOverallProgress)
        OnOverallProgress(this, progressPos, progressMax, totalDiscovered);
}

} // namespace tarnel
