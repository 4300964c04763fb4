// The editor of a query collection's saved parameters: one tab per category, one row per parameter with its
// caption, a NULL box and an editor for its type (a subnet chooser for subnet parameters). The rows edit the
// control's own copy of the list; nothing reaches it until ApplyValues.
#pragma once

#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.Params.h"

#include <QAbstractSpinBox>
#include <QDateTime>
#include <QPointer>
#include <QTabWidget>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QScrollArea;
class QTimeEdit;
class QToolButton;

namespace tarnel {

// A spin edit over the whole 64-bit range (a 32-bit one would cut large ids).
class TInt64SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit TInt64SpinEdit(QWidget* parent = nullptr);
    qint64 Value() const { return m_value; }
    void SetValue(qint64 value);
    void SetRange(qint64 minimum, qint64 maximum);
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

protected:
    StepEnabled stepEnabled() const override;

private:
    void TextEdited();
    qint64 m_value = 0;
    qint64 m_min = std::numeric_limits<qint64>::min();
    qint64 m_max = std::numeric_limits<qint64>::max();
};

// The parts of a tree path: "network id:" then the chain of ids each followed by "\". SubnetID is 0 for a
// network alone. False when the network id is no number.
bool ParseTreePath(const QString& treePath, int64_t& networkID, int64_t& subnetID);
// "network name:\" for a network alone, else the subnet's descriptive path; empty when nothing is found.
QString GetTreePathDescription(TTarnelDB* session, const QString& treePath);
// The names of the relative-date kinds, by kind.
const QStringList& RelativeDateNames();

class TParamPanel : public QWidget {
    Q_OBJECT
public:
    TParamPanel(QWidget* owner, TTarnelDB* session, int labelWidth, TParamListItem* item);

    void ApplyValue();
    // Null when the NULL box is off.
    QVariant GetEditorValue() const;
    void SetEditorValue(const QVariant& value);
    void ApplyRelativeDate(const QDateTime& now);
    void NullCheckClick();
    void SelectSubnetClick();
    // Throws "%s is not a valid floating point number" (the focus goes back to the edit).
    void FloatExit();

    TParamListItem* Item() const { return m_item; }
    QLabel* Caption = nullptr;
    QCheckBox* NullCheck = nullptr;
    QLabel* NullLabel = nullptr;
    QWidget* Editor = nullptr;
    QDateEdit* DatePicker = nullptr;
    QTimeEdit* TimePicker = nullptr;
    QToolButton* SubnetButton = nullptr;
    QString TreePath;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls(int labelWidth);
    bool IsSubnetEditor() const { return m_subnetEditor; }

    TParamListItem* m_item;
    QPointer<TTarnelDB> m_session;
    bool m_subnetEditor = false;
};

class TParamPageControl : public QTabWidget {
    Q_OBJECT
public:
    explicit TParamPageControl(QWidget* parent = nullptr);

    bool Active() const { return m_active; }
    void SetActive(bool value);
    TParamList& ParamList() { return m_params; }
    void SetParamList(const TParamList& value) { m_params.Assign(value); }
    int MaxDisplayNameWidth = 250;
    TTarnelDB* TarnelDB() const { return m_session; }
    void SetTarnelDB(TTarnelDB* value) { m_session = value; }
    // The clock of relative dates; tests set it.
    std::function<QDateTime()> Now;

    void ApplyValues();
    // The tab of category, ignoring case; an empty category is "Query Parameters". Null when none.
    QScrollArea* FindPage(const QString& category) const;
    void CreatePages();
    void CreatePanels();
    const QList<TParamPanel*>& Panels() const { return m_panels; }

private:
    void FreePages();

    TParamList m_params;
    QPointer<TTarnelDB> m_session;
    QList<TParamPanel*> m_panels; // not owned: the rows belong to their pages
    bool m_active = false;
};

// Whether a parameter of this type gets a row.
bool IsEditableParamType(TFieldType type);

} // namespace tarnel
