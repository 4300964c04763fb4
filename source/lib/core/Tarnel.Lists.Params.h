// Saved parameters of a query: their definitions as a query collection stores them, and the
// parameter block that holds them.
#pragma once

#include "Tarnel.Firebird.Types.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

class QIODevice;

namespace tarnel {

class TParamList;

// A value is Null when the QVariant is invalid. Dates, times and time stamps are QDate, QTime and
// QDateTime; integers qint32 (qint64 for 64-bit integer parameters); floats double; the rest text.
class TParamListItem {
public:
    TParamList* Owner = nullptr;
    QString Name;
    QString DisplayName;
    QString Comment;
    QString Category;
    QVariant Value;
    TFieldType DataType = TFieldType::ftUnknown;
    uint8_t CalculatedType = 0;
    int32_t CalculatedValue = 0;
};

// One parameter of a data set, as AssignToParams hands it over.
struct TParam {
    QString Name;
    TFieldType DataType = TFieldType::ftUnknown;
    QVariant Value;
    QString DisplayName;
};
using TParams = QList<TParam>;

class TParamList {
public:
    TParamList() = default;
    TParamList(const TParamList&) = delete;
    TParamList& operator=(const TParamList&) = delete;

    // -1 (nothing added) when the name is in the list already, ignoring case; else the new index.
    int Add(const QString& name, const QString& displayName, const QString& category, const QString& comment,
            const QVariant& value, TFieldType dataType, uint8_t calculatedType, int32_t calculatedValue);
    void AddItem(std::unique_ptr<TParamListItem> item);
    int IndexOf(const QString& name) const;
    TParamListItem* Items(int index) const { return m_items.at(static_cast<size_t>(index)).get(); }
    int Count() const { return static_cast<int>(m_items.size()); }
    void Clear() { m_items.clear(); }
    void Assign(const TParamList& source);
    void AssignToParams(TParams& params) const;

    // Reads the parameter block at the stream's position. A block version above 1 raises the
    // later-version ETarnelError; a short block ETNLEndOfStream, keeping what was read.
    void LoadFromStream(QIODevice& stream);

private:
    std::vector<std::unique_ptr<TParamListItem>> m_items;
};

}  // namespace tarnel
