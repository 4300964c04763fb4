/*
 * Turns a parameter list into tabs of editing rows and carries the edited values back into it.
 * SetActive(true) builds the tabs first and then the rows, since each row looks up its tab;
 * SetActive(false) deletes them. A row picks its editor from the parameter's name and type, and
 * SetEditorValue and GetEditorValue rely on that same choice, so the three must change together.
 * Values flow in when a row is constructed and out through ApplyValues, with a null QVariant
 * standing for NULL both ways. Subnets are picked in a modal dialog, and tree paths are described
 * through queries on the session's connection.
 */
#include "Tarnel.UI.Database.ParamControls.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimeEdit>
#include <QToolButton>

namespace tarnel {

namespace {

const QString kDefaultCategory = QStringLiteral("Query Parameters");
constexpr int kRowHeight = 30;

// CreatePanels measures this same text to size the labels, so a change here keeps caption and
// width in step.
QString CaptionText(const TParamListItem& item)
{
    return (item.DisplayName.isEmpty() ? item.Name : item.DisplayName) + QLatin1Char(':');
}

bool IsDateType(TFieldType t)
{
    return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}

bool IsIntegerType(TFieldType t)
{
    return t == TFieldType::ftInteger || t == TFieldType::ftLargeint;
}

// A number of a subnet editor's text, 0 when it is none.
int64_t NumberOrZero(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

// CreatePanels skips the types refused here. CreateControls gives whatever type is left at its end
// a date and time pair, so a type added to this list needs its own branch there.
bool IsEditableParamType(TFieldType type)
{
    switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftInteger:
    case TFieldType::ftFloat:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
    case TFieldType::ftLargeint:
        return true;
    default:
        return false;
    }
}

const QStringList& RelativeDateNames()
{
    // The index is the item's CalculatedType, so the order must match the cases of
    // ApplyRelativeDate: index 4, "Hours Before", is the case that subtracts 3600 seconds per
    // unit.
    static const QStringList names{"None",         "Current Date/Time", "Minutes Before", "Minutes After",
                                   "Hours Before", "Hours After",       "Days Before",    "Days After",
                                   "Weeks Before", "Weeks After"};
    return names;
}

// --- TInt64SpinEdit ------------------------------------------------------------------------------------------

TInt64SpinEdit::TInt64SpinEdit(QWidget* parent) : QAbstractSpinBox(parent)
{
    lineEdit()->setText(QStringLiteral("0"));
    // textEdited fires for the user's typing but not for setText, so SetValue does not come back
    // through TextEdited.
    connect(lineEdit(), &QLineEdit::textEdited, this, &TInt64SpinEdit::TextEdited);
}

void TInt64SpinEdit::SetValue(qint64 value)
{
    m_value = std::clamp(value, m_min, m_max);
    lineEdit()->setText(QString::number(m_value));
}

void TInt64SpinEdit::SetRange(qint64 minimum, qint64 maximum)
{
    // The minimum must not exceed the maximum, as std::clamp requires. Setting the current value
    // again pulls it into the new range and refreshes the text.
    m_min = minimum;
    m_max = maximum;
    SetValue(m_value);
}

void TInt64SpinEdit::stepBy(int steps)
{
    qint64 next = m_value;
    // The room left is compared before adding, so the sum cannot overflow near the ends of the
    // 64-bit range. With a maximum of 2147483647, a value of 2147483640 and 10 steps, the value is
    // above 2147483637 and the result is the maximum.
    if (steps > 0)
        next = m_value > m_max - steps ? m_max : m_value + steps;
    else if (steps < 0)
        next = m_value < m_min - steps ? m_min : m_value + steps;
    SetValue(next);
}

// Decides on each edit whether the text may stand. An empty text is Intermediate so that the user
// can clear the box, and a lone minus is too when the range has negative numbers. A number outside
// the range or too big for 64 bits is Invalid, and the spin box refuses the keystroke.
QValidator::State TInt64SpinEdit::validate(QString& input, int&) const
{
    const QString t = input.trimmed();
    if (t.isEmpty() || t == QLatin1String("-"))
        return m_min < 0 || t.isEmpty() ? QValidator::Intermediate : QValidator::Invalid;
    bool ok = false;
    const qint64 v = t.toLongLong(&ok);
    if (!ok)
        return QValidator::Invalid;
    return v >= m_min && v <= m_max ? QValidator::Acceptable : QValidator::Invalid;
}

// Qt calls this when editing ends on text that is not acceptable. The last number read comes back:
// deleting "12" key by key passes through "1", so the emptied box returns to 1.
void TInt64SpinEdit::fixup(QString& input) const
{
    input = QString::number(m_value);
}

// Each arrow goes dead when the value reaches its end of the range.
QAbstractSpinBox::StepEnabled TInt64SpinEdit::stepEnabled() const
{
    StepEnabled e = StepNone;
    if (m_value < m_max)
        e |= StepUpEnabled;
    if (m_value > m_min)
        e |= StepDownEnabled;
    return e;
}

// Keeps m_value in step with each keystroke, so Value() is right without waiting for the focus to
// leave. Text that is no number, such as an empty box, leaves the previous value.
void TInt64SpinEdit::TextEdited()
{
    bool ok = false;
    const qint64 v = lineEdit()->text().trimmed().toLongLong(&ok);
    if (ok)
        m_value = std::clamp(v, m_min, m_max);
}

// --- tree paths ----------------------------------------------------------------------------------------------

bool ParseTreePath(const QString& treePath, int64_t& networkID, int64_t& subnetID)
{
    // Without a colon the number is not parsed and ok stays false, so the id becomes -1, the mark
    // of failure that the return value tests.
    const qsizetype colon = treePath.indexOf(QLatin1Char(':'));
    bool ok = false;
    networkID = colon < 0 ? -1 : treePath.left(colon).toLongLong(&ok);
    if (!ok)
        networkID = -1;
    // Drops the closing backslash so that the last one left stands before the last id. "3:\12\45\"
    // gives network 3 and subnet 45; "3:\" shrinks to "3:", has no backslash left and gives subnet
    // 0.
    const QString body = treePath.left(treePath.size() - 1);
    const qsizetype slash = body.lastIndexOf(QLatin1Char('\\'));
    subnetID = slash < 0 ? 0 : NumberOrZero(body.mid(slash + 1));
    return networkID != -1;
}

// Gives an empty text for a path without a network number, for a missing session and for a query
// without rows. Only the parsed integers go into the SQL, not the path's own text.
QString GetTreePathDescription(TTarnelDB* session, const QString& treePath)
{
    int64_t networkID = 0, subnetID = 0;
    if (!ParseTreePath(treePath, networkID, subnetID) || !session)
        return {};
    TBaseDBConnection* connection = session->GetConnection();
    // Subnet 0 stands for the network alone, so "3:\" becomes the name of network 3 followed by
    // ":\".
    if (subnetID == 0) {
        connection->OpenQuery(QStringLiteral("SELECT AUTONOMOUS_NETWORK_NAME FROM P_GET_USER_AUTONOMOUS_NETWORKS "
                                             "WHERE AUTONOMOUS_NETWORK_ID=%1")
                                  .arg(networkID));
        if (connection->GetDataSet().eof())
            return {};
        return QStringLiteral("%1:\\").arg(connection->GetDataSet().field(0).toString());
    }
    connection->OpenQuery(
        QStringLiteral("SELECT DESCRIPTIVE_SUBNET_PATH FROM P_GET_DESCRIPTIVE_SUBNET_PATH(%1)").arg(subnetID));
    if (connection->GetDataSet().eof())
        return {};
    return connection->GetDataSet().field(0).toString();
}

// --- TParamPanel ---------------------------------------------------------------------------------------------

TParamPanel::TParamPanel(QWidget* owner, TTarnelDB* session, int labelWidth, TParamListItem* item)
    : QWidget(owner), m_item(item), m_session(session)
{
    setFixedHeight(kRowHeight);
    // The controls must exist before a value is set, because SetEditorValue writes straight into
    // them.
    CreateControls(labelWidth);
    // A relative date is worked out afresh from the clock, and the stored date is not shown.
    if (IsDateType(item->DataType) && item->CalculatedType != 0)
        ApplyRelativeDate(QDateTime::currentDateTime());
    else
        SetEditorValue(item->Value);
}

void TParamPanel::CreateControls(int labelWidth)
{
    const TFieldType type = m_item->DataType;
    Caption = new QLabel(CaptionText(*m_item), this);
    Caption->setObjectName(QStringLiteral("Caption"));
    Caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Caption->setGeometry(2, 4, labelWidth, 20);
    Caption->setToolTip(m_item->DisplayName);

    NullCheck = new QCheckBox(this);
    NullCheck->setObjectName(QStringLiteral("NullCheck"));
    NullCheck->setGeometry(labelWidth + 6, 2, 20, 24);
    NullCheck->setToolTip(QStringLiteral("If unchecked, the value is NULL"));
    // A ticked box means there is a value; a stored NULL starts unticked.
    NullCheck->setChecked(m_item->Value.isValid() && !m_item->Value.isNull());
    // clicked reports the user's clicks but not setChecked, so code that changes the box must call
    // NullCheckClick itself.
    connect(NullCheck, &QCheckBox::clicked, this, &TParamPanel::NullCheckClick);

    NullLabel = new QLabel(QStringLiteral("NULL"), this);
    NullLabel->setObjectName(QStringLiteral("NullLabel"));
    QFont bold = NullLabel->font();
    bold.setBold(true);
    NullLabel->setFont(bold);
    NullLabel->move(labelWidth + 31, 4);
    NullLabel->adjustSize();

    // These two names win over the data type, so they are tested first, in any letter case. The
    // Editor is then a container, and m_subnetEditor tells the value methods to look for the text
    // inside it.
    const QString name = m_item->Name.toUpper();
    if (name == QLatin1String("SUBNET_ID") || name == QLatin1String("TREE_PATH")) {
        m_subnetEditor = true;
        auto* box = new QWidget(this);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* text = new QLineEdit(box);
        text->setObjectName(QStringLiteral("SubnetText"));
        // Read-only, so the chooser behind the button is the user's one way to change it.
        text->setReadOnly(true);
        SubnetButton = new QToolButton(box);
        SubnetButton->setObjectName(QStringLiteral("SubnetButton"));
        SubnetButton->setText(QStringLiteral("..."));
        SubnetButton->setFixedWidth(17);
        row->addWidget(text, 1);
        row->addWidget(SubnetButton);
        // Choosing a subnet can throw, and Qt does not support exceptions leaving a slot, so the
        // click runs inside RouteErrors.
        connect(SubnetButton, &QToolButton::clicked, this, [this] { RouteErrors(this, [&] { SelectSubnetClick(); }); });
        Editor = box;
    } else if (type == TFieldType::ftString && name == QLatin1String("LOG_OPERATION_TYPE")) {
        auto* list = new QComboBox(this);
        list->addItems({"INSERT", "UPDATE", "DELETE"});
        list->setCurrentIndex(0);
        Editor = list;
    } else if (type == TFieldType::ftString) {
        Editor = new QLineEdit(this);
    } else if (IsIntegerType(type)) {
        auto* spin = new TInt64SpinEdit(this);
        // Limits the box to 32 bits so that the qint32 cast in GetEditorValue loses nothing.
        // ftLargeint keeps the full default range.
        if (type == TFieldType::ftInteger)
            spin->SetRange(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
        Editor = spin;
    } else if (type == TFieldType::ftFloat) {
        auto* edit = new QLineEdit(this);
        // The filter is installed on this editor alone; eventFilter and FloatExit count on Editor
        // being a QLineEdit.
        edit->installEventFilter(this);
        Editor = edit;
    } else if (type == TFieldType::ftDate) {
        DatePicker = new QDateEdit(this);
        DatePicker->setCalendarPopup(true);
        Editor = DatePicker;
    } else if (type == TFieldType::ftTime) {
        TimePicker = new QTimeEdit(this);
        TimePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        Editor = TimePicker;
    } else {
        // Date and time are separate pickers in one container. SetEditorValue splits the value
        // between them and GetEditorValue joins it again.
        auto* panel = new QWidget(this);
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        DatePicker = new QDateEdit(panel);
        DatePicker->setCalendarPopup(true);
        TimePicker = new QTimeEdit(panel);
        TimePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        // At least 75 pixels, and more where the style or font needs it.
        TimePicker->setFixedWidth(std::max(75, TimePicker->sizeHint().width()));
        row->addWidget(DatePicker, 1);
        row->addWidget(TimePicker);
        Editor = panel;
    }
    Editor->setObjectName(QStringLiteral("Editor"));
    Editor->setToolTip(m_item->Comment);
    // The editor stretches with the row: placed here, kept in step by the row's layout below.
    auto* layout = new QHBoxLayout(this);
    // The left margin equals the x of NullLabel, so the editor and the word NULL share one place.
    // With a label width of 100 the check box starts at 106 and both of these at 131.
    layout->setContentsMargins(labelWidth + 31, 1, 4, 1);
    layout->addWidget(Editor);
    // Sets the first visibility, as setChecked above did not trigger the handler.
    NullCheckClick();
}

void TParamPanel::NullCheckClick()
{
    // Hiding does not clear the editor, so ticking the box again brings the earlier input back.
    Editor->setVisible(NullCheck->isChecked());
    NullLabel->setVisible(!NullCheck->isChecked());
}

void TParamPanel::ApplyRelativeDate(const QDateTime& now)
{
    // Held in 64 bits so that the products below are too. Kind 4 with a value of 3 at 14:00
    // subtracts 10800 seconds and gives 11:00; kind 8 with a value of 2 goes back 14 days.
    const qint64 n = m_item->CalculatedValue;
    QDateTime value;
    switch (m_item->CalculatedType) {
    case 1:
        value = now;
        break;
    case 2:
        value = now.addSecs(-60 * n);
        break;
    case 3:
        value = now.addSecs(60 * n);
        break;
    case 4:
        value = now.addSecs(-3600 * n);
        break;
    case 5:
        value = now.addSecs(3600 * n);
        break;
    case 6:
        // addDays moves the calendar date and keeps the time of day, while addSecs above counts
        // elapsed seconds; the two differ across a daylight saving change.
        value = now.addDays(-n);
        break;
    case 7:
        value = now.addDays(n);
        break;
    case 8:
        value = now.addDays(-7 * n);
        break;
    case 9:
        value = now.addDays(7 * n);
        break;
    default:
        // Reached by kinds outside 1 to 9. Both callers here test for kind 0 first and do not call
        // for it.
        value = QDateTime(QDate(1899, 12, 30), QTime(0, 0));
        break;
    }
    SetEditorValue(value);
}

void TParamPanel::SetEditorValue(const QVariant& value)
{
    // Looks at the item's stored value, not at the argument. A parameter stored as NULL therefore
    // keeps the editor's own default, even when a relative date is passed in.
    if (!m_item->Value.isValid() || m_item->Value.isNull())
        return;
    const TFieldType type = m_item->DataType;
    if (m_subnetEditor) {
        auto* text = Editor->findChild<QLineEdit*>(QStringLiteral("SubnetText"));
        if (m_item->Name == QLatin1String("TREE_PATH") && type == TFieldType::ftString) {
            // The box shows a readable description, so the raw path is kept aside in TreePath for
            // GetEditorValue.
            TreePath = value.toString();
            text->setText(GetTreePathDescription(m_session, TreePath));
        } else {
            text->setText(value.toString());
        }
        return;
    }
    switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftFloat:
        // A string parameter may have a list or a line edit, so the widget itself decides. The
        // list is not editable: a text it does not hold leaves the selection as it was.
        if (auto* list = qobject_cast<QComboBox*>(Editor))
            list->setCurrentText(value.toString());
        else if (auto* edit = qobject_cast<QLineEdit*>(Editor))
            edit->setText(value.toString());
        break;
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
        // The cast relies on CreateControls making a spin edit for both integer types. SetValue
        // clamps a number outside the range.
        static_cast<TInt64SpinEdit*>(Editor)->SetValue(value.toLongLong());
        break;
    case TFieldType::ftDate:
        // A relative date arrives as a QDateTime even for a date-only or time-only parameter, so
        // the wanted half is taken from it.
        DatePicker->setDate(value.typeId() == QMetaType::QDateTime ? value.toDateTime().date() : value.toDate());
        break;
    case TFieldType::ftTime:
        TimePicker->setTime(value.typeId() == QMetaType::QDateTime ? value.toDateTime().time() : value.toTime());
        break;
    default: {
        // A bare date is read as the start of that day.
        const QDateTime dt = value.typeId() == QMetaType::QDate ? value.toDate().startOfDay() : value.toDateTime();
        DatePicker->setDate(dt.date());
        TimePicker->setTime(dt.time());
        break;
    }
    }
}

QVariant TParamPanel::GetEditorValue() const
{
    // The empty QVariant stands for NULL, and the constructor reads it back as an unticked box.
    if (!NullCheck->isChecked())
        return {};
    const TFieldType type = m_item->DataType;
    if (m_subnetEditor) {
        const QString text = Editor->findChild<QLineEdit*>(QStringLiteral("SubnetText"))->text();
        if (type == TFieldType::ftString)
            return m_item->Name == QLatin1String("TREE_PATH") ? TreePath : text;
        // An empty text, as before any subnet is chosen, gives 0 for both integer types.
        if (type == TFieldType::ftInteger)
            return QVariant::fromValue(qint32(NumberOrZero(text)));
        if (type == TFieldType::ftLargeint)
            return QVariant::fromValue(qint64(NumberOrZero(text)));
        return text;
    }
    switch (type) {
    case TFieldType::ftString:
        if (auto* list = qobject_cast<QComboBox*>(Editor))
            return list->currentText();
        return static_cast<QLineEdit*>(Editor)->text();
    case TFieldType::ftInteger:
        return QVariant::fromValue(qint32(static_cast<TInt64SpinEdit*>(Editor)->Value()));
    case TFieldType::ftLargeint:
        return QVariant::fromValue(qint64(static_cast<TInt64SpinEdit*>(Editor)->Value()));
    case TFieldType::ftFloat: {
        QString text = static_cast<QLineEdit*>(Editor)->text().trimmed();
        // A decimal comma is accepted: "3,5" is read as 3.5. Thousands separators are not, as
        // "1,234.5" becomes "1.234.5" and throws. An empty box counts as 0, as in FloatExit.
        text.replace(QLatin1Char(','), QLatin1Char('.'));
        if (text.isEmpty())
            return 0.0;
        bool ok = false;
        const double v = text.toDouble(&ok);
        if (!ok)
            throw EConvertError(
                QStringLiteral("%1 is not a valid floating point number").arg(static_cast<QLineEdit*>(Editor)->text()));
        return v;
    }
    case TFieldType::ftDate:
        return DatePicker->date();
    case TFieldType::ftTime:
        return TimePicker->time();
    default:
        return QDateTime(DatePicker->date(), TimePicker->time());
    }
}

void TParamPanel::ApplyValue()
{
    // Changes the value only. CalculatedType stays, so a relative date is worked out again when
    // the rows are next built.
    m_item->Value = GetEditorValue();
}

bool TParamPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Editor && event->type() == QEvent::KeyPress) {
        // Only what a number is made of.
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Keys such as Backspace or Enter carry no printable text and pass through, as does the
        // paste shortcut. Pasted text is not filtered here, so FloatExit and GetEditorValue still
        // check the number.
        if (!text.isEmpty() && text.at(0).isPrint()) {
            static const QString kAllowed = QStringLiteral("+,-.0123456789");
            if (!kAllowed.contains(text.at(0)))
                return true;
        }
    } else if (watched == Editor && event->type() == QEvent::FocusOut) {
        RouteErrors(this, [&] { FloatExit(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TParamPanel::FloatExit()
{
    auto* edit = static_cast<QLineEdit*>(Editor);
    if (edit->text().trimmed().isEmpty()) {
        edit->setText(QStringLiteral("0"));
        return;
    }
    // The comma is replaced in a copy for the check; the box keeps what the user typed.
    QString text = edit->text().trimmed();
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    text.toDouble(&ok);
    if (!ok) {
        // The focus is still moving away at this point, so taking it back is queued until the
        // current event is done. It must be queued before the throw. With the edit as context, the
        // call is dropped if the edit is gone by then.
        QMetaObject::invokeMethod(
            edit, [edit] { edit->setFocus(); }, Qt::QueuedConnection);
        throw Exception(QStringLiteral("%1 is not a valid floating point number").arg(edit->text()));
    }
}

void TParamPanel::SelectSubnetClick()
{
    auto* text = Editor->findChild<QLineEdit*>(QStringLiteral("SubnetText"));
    const QString name = m_item->Name.toUpper();
    const bool treePath = name == QLatin1String("TREE_PATH");
    int64_t current = 0;
    // Finds the id to preselect. For "3:\12\45\" it is 45; for "3:\" the text left is "3:", which
    // is no number and gives 0.
    if (treePath) {
        const QString body = TreePath.left(TreePath.size() - 1);
        current = NumberOrZero(body.mid(body.lastIndexOf(QLatin1Char('\\')) + 1));
    } else {
        current = NumberOrZero(text->text());
    }
    TSubnetSelectVSTDialog chooser(this);
    chooser.SubnetIDs.Add(current);
    chooser.SelectType = stSingleSelect;
    chooser.CheckableItems = ~TNodeProperties(npNotValid);
    // The session must be set before Execute, which activates the tree with it.
    chooser.SetTarnelDB(m_session);
    if (!chooser.Execute())
        return;
    const bool subnetChosen = chooser.SubnetIDs.Count() > 0;
    // A plain subnet parameter holds one id. Choosing a network alone leaves the old text
    // standing.
    if (!treePath) {
        if (subnetChosen)
            text->setText(QString::number(chooser.SubnetIDs.Items(0).Value()));
        return;
    }
    if (subnetChosen) {
        TBaseDBConnection* connection = m_session->GetConnection();
        // The procedure turns the chosen subnet id into its full path. The network id is passed as
        // an empty value.
        connection->SetParams(
            {QStringLiteral("AUTONOMOUS_NETWORK_ID"), QStringLiteral("SUBNET_ID"), QStringLiteral("FULL_SCAN")},
            {TFieldType::ftLargeint, TFieldType::ftLargeint, TFieldType::ftString},
            {platform::FbValue(), platform::FbValue(static_cast<long long>(chooser.SubnetIDs.Items(0).Value())),
             platform::FbValue(QStringLiteral("Y"))});
        connection->ExecProc(QStringLiteral("P_GET_FULL_SUBNET_PATH"));
        // After the call the path is read from the first of the connection's parameters. Without
        // one, TreePath becomes empty and so does its description.
        TreePath = connection->GetParams().Count() > 0 ? connection->GetParams()[0].Value.toString() : QString();
    } else if (chooser.AutonomousNetworkIDs.Count() > 0) {
        // The same form that ParseTreePath reads as a network with subnet 0.
        TreePath = QStringLiteral("%1:\\").arg(chooser.AutonomousNetworkIDs.Items(0).Value());
    } else {
        return;
    }
    text->setText(GetTreePathDescription(m_session, TreePath));
}

// --- TParamPageControl ---------------------------------------------------------------------------------------

TParamPageControl::TParamPageControl(QWidget* parent) : QTabWidget(parent) {}

void TParamPageControl::SetActive(bool value)
{
    // Setting the same value does nothing, so a list replaced while active shows only after
    // switching off and on again.
    if (value == m_active)
        return;
    if (value) {
        // Pages come before panels, because CreatePanels uses the page it finds without testing
        // for null.
        CreatePages();
        CreatePanels();
    } else {
        FreePages();
    }
    // Set last, so the control stays marked inactive if building the rows throws.
    m_active = value;
}

void TParamPageControl::FreePages()
{
    // The rows die with their pages, so the pointers to them are dropped first.
    m_panels.clear();
    while (count() > 0) {
        QWidget* page = widget(0);
        // removeTab takes the page out without deleting it, hence the delete that follows.
        removeTab(0);
        delete page;
    }
}

QScrollArea* TParamPageControl::FindPage(const QString& category) const
{
    const QString wanted = category.isEmpty() ? kDefaultCategory : category;
    for (int i = 0; i < count(); ++i)
        if (tabText(i).compare(wanted, Qt::CaseInsensitive) == 0)
            return qobject_cast<QScrollArea*>(widget(i));
    return nullptr;
}

void TParamPageControl::CreatePages()
{
    FreePages();
    for (int i = 0; i < m_params.Count(); ++i) {
        const QString category = m_params.Items(i)->Category;
        // The first parameter of a category sets the tab's place and spelling: "Filter" followed
        // by "filter" gives one tab, "Filter".
        if (FindPage(category))
            continue;
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        auto* content = new QWidget;
        auto* rows = new QVBoxLayout(content);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        // The stretch stays last and takes the spare height, which keeps the rows together at the
        // top.
        rows->addStretch(1);
        scroll->setWidget(content);
        addTab(scroll, category.isEmpty() ? kDefaultCategory : category);
    }
}

void TParamPageControl::CreatePanels()
{
    // Only forgets the pointers. The old widgets go in FreePages, so CreatePages must run before
    // this or the rows would appear twice.
    m_panels.clear();
    const QFontMetrics metrics(font());
    for (int i = m_params.Count() - 1; i >= 0; --i) {
        TParamListItem* item = m_params.Items(i);
        if (!IsEditableParamType(item->DataType))
            continue;
        int width = 0;
        // The widest caption of the category sets the label width, so the editors of a category
        // line up. Captions of 80, 120 and 310 pixels give 310, cut to 250 by the default limit.
        for (int j = 0; j < m_params.Count(); ++j)
            if (m_params.Items(j)->Category.compare(item->Category, Qt::CaseInsensitive) == 0)
                width = std::max(width, metrics.horizontalAdvance(CaptionText(*m_params.Items(j))));
        width = std::min(width, MaxDisplayNameWidth);
        QScrollArea* page = FindPage(item->Category);
        auto* rows = static_cast<QVBoxLayout*>(page->widget()->layout());
        // The panel keeps the item pointer and writes through it in ApplyValue, so the item must
        // outlive the row.
        auto* panel = new TParamPanel(page->widget(), m_session, width, item);
        // The panel's constructor used the system time; a clock set in Now replaces that result.
        if (item->CalculatedType != 0 && Now && IsDateType(item->DataType))
            panel->ApplyRelativeDate(Now());
        // Walking backwards, each new row goes above those made before it.
        rows->insertWidget(0, panel);
        // The list runs opposite to the screen: parameters A, B, C are stored here as C, B, A.
        m_panels << panel;
    }
}

void TParamPageControl::ApplyValues()
{
    // A float box that does not parse throws and ends the loop; the rows before it in m_panels
    // have already written their values.
    for (TParamPanel* panel : m_panels)
        panel->ApplyValue();
}

} // namespace tarnel
