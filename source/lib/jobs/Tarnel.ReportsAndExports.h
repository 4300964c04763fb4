// Query collections (".eqc"): one query of the product database with its saved parameters, its named reports
// and its named exports, read from the file the product's main application writes.
#pragma once

#include "TNL_frmSMEWizU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.Params.h"

#include <QDateTime>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;

namespace tarnel {

class TBaseDBConnection;

inline constexpr uint32_t kQueryCollectionFormatId = 0x0E13EFCD;
inline constexpr int32_t kQueryCollectionMaxVersion = 2;
inline constexpr int32_t kExportSpecificationMarker = 0x14BB4168;
// No collection of the product comes near this; a larger file is refused before it is read.
inline constexpr qint64 kMaxQueryCollectionBytes = 64 * 1024 * 1024;

class TBaseQueryObject {
public:
    virtual ~TBaseQueryObject() = default;
    QString Name;
    QString Info;
    double Number1 = 0;
    double Number2 = 0;
};

class TReportObject : public TBaseQueryObject {
public:
    // The template in the report engine's XML form, as the file holds it.
    QByteArray Report;
};

class TExportObject : public TBaseQueryObject {
public:
    TExportObject();
    std::unique_ptr<TTNL_SMEWizardDlg> Export;
};

// Equal ignoring the case of the ASCII letters only, as names of reports and exports are compared.
bool SameTextAscii(const QString& a, const QString& b);

template <class T> class TQueryObjectList {
public:
    T* Add(std::unique_ptr<T> item)
    {
        m_items.push_back(std::move(item));
        return m_items.back().get();
    }
    T* AddNew() { return Add(std::make_unique<T>()); }
    // The first item whose name equals name ignoring ASCII case; nullptr when none.
    T* FindByName(const QString& name) const
    {
        for (const auto& item : m_items)
            if (SameTextAscii(item->Name, name))
                return item.get();
        return nullptr;
    }
    T* GetItem(int index) const { return m_items.at(size_t(index)).get(); }
    int Count() const { return int(m_items.size()); }
    void Clear() { m_items.clear(); }
    QStringList Names() const
    {
        QStringList names;
        for (const auto& item : m_items)
            names << item->Name;
        return names;
    }

private:
    std::vector<std::unique_ptr<T>> m_items;
};

class TReportList : public TQueryObjectList<TReportObject> {
public:
    // Clears the list, then reads the reports part of a collection.
    void LoadFromStream(QIODevice& stream);
};

class TExportList : public TQueryObjectList<TExportObject> {
public:
    // Clears the list, then reads the exports part of a collection.
    void LoadFromStream(QIODevice& stream);
};

// The visual query designer of the product's main application; these programs never pass one.
class TQueryDesigner {
public:
    virtual ~TQueryDesigner() = default;
    virtual void LoadDiagramFromFile(const QString& fileName) = 0;
    // Raises when the designer cannot show the query.
    virtual void SetSQL(const QString& sql) = 0;
};

class TReportExport : public TTarnelDBDataComponent {
    Q_OBJECT
public:
    explicit TReportExport(QObject* owner = nullptr);

    TExportList Exports;
    TReportList Reports;
    TParamList Params;
    QString SQL;
    QString ExtraText1;
    QString Title;
    QString ExtraText2;
    QString ExtraText3;

    bool GetVisualQuery() const { return m_visualQuery; }
    void SetVisualQuery(bool value) { m_visualQuery = value; }

    // Reads the whole file (at most kMaxQueryCollectionBytes) and the collection in it.
    void LoadFromFile(const QString& fileName, TQueryDesigner* designer = nullptr);
    void LoadFromStream(QIODevice& stream, TQueryDesigner* designer = nullptr);

    // Binds the parameters and opens the query on the connection's data set. Not interactive: the saved
    // values, with relative dates computed for now. False only when the user cancels the parameter editor.
    bool RunQuery(TBaseDBConnection& connection, bool interactive);

    // The interactive editor, installed by the UI library; without it an interactive run takes the saved values.
    // It is handed the collection's session, which subnet parameters are chosen from.
    static void SetAskQueryParams(std::function<bool(TParamList&, TTarnelDB*)> ask);
    // The clock of relative dates; tests set it.
    static void SetClock(std::function<QDateTime()> now);

private:
    bool m_visualQuery = true;
};

// Saved parameters whose relative-date kind is set take the date it gives for now (a stored Null stays Null):
// 1 now; 2/3 minutes before/after; 4/5 hours; 6/7 days; 8/9 weeks; any other kind the zero date.
void ApplyRelativeDates(TParamList& params, const QDateTime& now);

} // namespace tarnel
