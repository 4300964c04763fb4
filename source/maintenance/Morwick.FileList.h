// The editable file lists of the backup and restore pages: a file name column, optionally a number column,
// a row to add a file, a button to remove the selected one and a browse button for the current row.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QPushButton;
class QTableWidget;

namespace tarnel {

class TFileListGrid : public QWidget {
    Q_OBJECT
public:
    // numberCaption empty: a list of file names only.
    TFileListGrid(const QString& numberCaption, const QString& newRowText, const QString& deleteHint,
                  QWidget* parent = nullptr);

    struct TRow {
        QString fileName;
        std::optional<qint64> number;
        // A value in the caller's own unit that the row was added with, behind the number shown; it goes
        // when the user edits the number.
        std::optional<qint64> stored;
    };
    int RowCount() const;
    TRow Row(int row) const;
    int CurrentRow() const;
    void SetCurrentRow(int row);
    // Emptied completely; the last-item rule is the user's, not the program's.
    void Clear();
    // Appends a row; a blank file name is refused with "Filenames cannot be blank.".
    void AddRow(const QString& fileName, std::optional<qint64> number = {}, std::optional<qint64> stored = {});
    void SetFileName(int row, const QString& fileName);
    // The user's delete of the current row; the only remaining row is refused with "You cannot delete the last
    // item.".
    void DeleteCurrentRow();
    // The user's "add" row: a new empty row to fill, made current.
    void InsertNewRow();

    // Called by the browse button with the current row (-1 when there is none).
    std::function<void(int row)> OnBrowse;

    QTableWidget* table() const { return m_table; }

private:
    void CellChanged(int row, int column);

    QTableWidget* m_table;
    QPushButton* m_add;
    QPushButton* m_delete;
    QPushButton* m_browse;
    QStringList m_previous; // a file name's last accepted text, to put back a blank entry
    bool m_filling = false;
};

} // namespace tarnel
