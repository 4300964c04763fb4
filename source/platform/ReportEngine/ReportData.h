// The rows a report shows: one data set, addressed in templates by its name and its fields' names or captions.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace tarnel::platform {

struct ReportDataSet {
    QString Name = QStringLiteral("Tarnel_Data");
    QStringList FieldNames;
    QStringList Captions;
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

} // namespace tarnel::platform
