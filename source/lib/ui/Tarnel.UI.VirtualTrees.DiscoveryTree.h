// The progress tree of a discovery run: one row per subnet under discovery with its last started address and
// its counts of answered and unanswered addresses, and a bar drawn in the Progress column.
#pragma once

#include "Tarnel.Network.HostDiscovery.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <QRect>
#include <QTreeView>
#include <functional>
#include <vector>

namespace tarnel {

struct TDiscoveryTreeRow {
    int64_t AutoNetID = 0;
    QString Subnet;
    QString IPAddress;
    int CIDR = 0;
    int AddressIndex = 0;
    int AddressCount = 0;
    int Contacted = 0;
    int NotContacted = 0;
};

// The three bars of a progress cell, each from the inner left edge: started, finished, answered.
struct TDiscoveryProgressBars {
    QRect Inner;
    int Started = 0;
    int Finished = 0;
    int Answered = 0;
};
TDiscoveryProgressBars DiscoveryProgressBars(const QRect& cell, const TDiscoveryTreeRow& row);

class TDiscoveryTreeModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TDiscoveryTreeModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetColumnTitles(const QStringList& titles);
    // Image 0 for a subnet still under way, 1 for a finished one.
    void SetImages(const QList<QIcon>& images) { m_images = images; }
    const TDiscoveryTreeRow& Row(int i) const { return m_rows.at(static_cast<size_t>(i)); }

    // The row searched from the last to the first; CIDR 0 matches any prefix. -1 when none.
    int FindSubnetNode(const QString& subnet, int cidr, int64_t autoNetID) const;
    // Returns the row changed, or -1.
    int SubnetProgress(const TSubnetProgressRec& progress);
    int AddressComplete(const TIPCompleteRec& complete);
    void Clear();

private:
    QStringList m_titles;
    QList<QIcon> m_images;
    std::vector<TDiscoveryTreeRow> m_rows;
};

class TVirtualDiscoveryTree : public QTreeView {
    Q_OBJECT
public:
    explicit TVirtualDiscoveryTree(QWidget* parent = nullptr);

    TDiscoveryTreeModel& Model() { return *m_model; }
    // Titles and widths in column order; replaces the default columns.
    void SetColumns(const QStringList& titles, const QList<int>& widths);

    // Fired for each overall progress report of the run.
    std::function<void(TVirtualDiscoveryTree* sender, int progressPos, int progressMax, int totalDiscovered)>
        OnOverallProgress;
    bool AutoScroll = false;

    void SubnetProgress(const TSubnetProgressRec& progress);
    void AddressComplete(const TIPCompleteRec& complete);
    void ClearRows();
    void OverallProgress(int progressPos, int progressMax, int totalDiscovered);

private:
    TDiscoveryTreeModel* m_model;
};

} // namespace tarnel
