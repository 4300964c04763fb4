/*
 * Builds the controls for choosing how often and when a task runs, and converts between them and a
 * TScheduleChoice. The index of the frequency list picks the page of the stack (0 daily, 1 weekly,
 * 2 monthly) and is also the choice's Frequency, so list order, page order and that field must
 * agree. SetChoice fills the controls and Choice reads them back, hidden pages included; which
 * fields count is left to the code that uses the choice. Edits by the user or by SetChoice end in
 * the Changed signal, which the task dialog uses to check the schedule again.
 */
#include "QuennetScheduleEditor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace tarnel::quennet {

namespace {

// The position is the day index used throughout: 0 is Monday and 6 is Sunday, as in
// WeekdayBitOfIndex. Reordering the captions alone would store a tick under another day. The seven
// mnemonics differ from one another.
const char* const kDayCaptions[] = {"&Monday", "T&uesday",  "&Wednesday", "&Thursday",
                                    "&Friday", "S&aturday", "&Sunday"};
// Object names of the day boxes, paired with the captions by position.
const char* const kDayNames[] = {"chkMonday", "chkTuesday",  "chkWednesday", "chkThursday",
                                 "chkFriday", "chkSaturday", "chkSunday"};
// No two share a mnemonic, nor with the wizard's "< &Back", "&Next >" and "&Help".
const char* const kMonthCaptions[] = {"&January", "&February", "&March",     "&April",   "Ma&y",       "Jun&e",
                                      "J&uly",    "Au&gust",   "&September", "&October", "No&vember", "&December"};
// Position 0 is January here and in the captions; Choice turns the same position into the month's
// bit.
const char* const kMonthNames[] = {"chkJanuary",   "chkFebruary", "chkMarch",    "chkApril",
                                   "chkMay",       "chkJune",     "chkJuly",     "chkAugust",
                                   "chkSeptember", "chkOctober",  "chkNovember", "chkDecember"};

// The range starts at 1, so neither an interval nor a day of the month can be read back as 0.
// QSpinBox also pulls a value set from code into this range.
QSpinBox* Spin(QWidget* parent, const char* name, int max)
{
    auto* s = new QSpinBox(parent);
    s->setObjectName(QLatin1String(name));
    s->setRange(1, max);
    s->setValue(1);
    return s;
}

// Lays the widgets out side by side. The layout has no parent when it is returned; the addLayout
// call it is passed to takes ownership.
QHBoxLayout* Row(std::initializer_list<QWidget*> widgets)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets)
        row->addWidget(w);
    // Takes up the spare width, so the widgets stay together at the left when the page is wider
    // than they need.
    row->addStretch();
    return row;
}

} // namespace

// Starting values are set before the signals are connected, so building the editor emits no
// Changed. The widgets are owned through their Qt parents and need no destructor here.
TScheduleEditor::TScheduleEditor(QWidget* parent) : QWidget(parent)
{
    cbFrequency = new QComboBox(this);
    cbFrequency->setObjectName(QStringLiteral("cbFrequency"));
    cbFrequency->addItems({QStringLiteral("Daily"), QStringLiteral("Weekly"), QStringLiteral("Monthly")});
    tmTaskTime = new QTimeEdit(this);
    tmTaskTime->setObjectName(QStringLiteral("tmTaskTime"));
    tmTaskTime->setDisplayFormat(QStringLiteral("HH:mm"));
    pcFrequencyProperties = new QStackedWidget(this);
    pcFrequencyProperties->setObjectName(QStringLiteral("pcFrequencyProperties"));

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->addRow(QStringLiteral("When would you like the task to run:"), cbFrequency);
    form->addRow(QStringLiteral("Start Time:"), tmTaskTime);

    // Daily.
    auto* daily = new QWidget(pcFrequencyProperties);
    edtDailyDays = Spin(daily, "edtDailyDays", kMaxInterval);
    auto* dailyLayout = new QVBoxLayout(daily);
    dailyLayout->addLayout(
        Row({new QLabel(QStringLiteral("Every"), daily), edtDailyDays, new QLabel(QStringLiteral("day(s)"), daily)}));
    dailyLayout->addStretch();

    // Weekly.
    auto* weekly = new QWidget(pcFrequencyProperties);
    edtWeeklyWeeks = Spin(weekly, "edtWeeklyWeeks", kMaxInterval);
    auto* weeklyLayout = new QVBoxLayout(weekly);
    weeklyLayout->addLayout(Row({new QLabel(QStringLiteral("Every"), weekly), edtWeeklyWeeks,
                                 new QLabel(QStringLiteral("week(s) on"), weekly)}));
    auto* days = new QGridLayout;
    for (int i = 0; i < 7; ++i) {
        chkDays[i] = new QCheckBox(QLatin1String(kDayCaptions[i]), weekly);
        chkDays[i]->setObjectName(QLatin1String(kDayNames[i]));
        chkDays[i]->setChecked(true);
        // Four boxes to a row: Thursday (3) goes to row 0, column 3, and Friday (4) to row 1,
        // column 0.
        days->addWidget(chkDays[i], i / 4, i % 4);
    }
    weeklyLayout->addLayout(days);
    weeklyLayout->addStretch();

    // Monthly.
    auto* monthly = new QWidget(pcFrequencyProperties);
    // The two radio buttons exclude each other because they share the parent widget; moving one to
    // another parent would let both be checked.
    rbMonthlyDay = new QRadioButton(QStringLiteral("Day"), monthly);
    rbMonthlyDay->setObjectName(QStringLiteral("rbMonthlyDay"));
    rbMonthlyDay->setChecked(true);
    edtMonthlyDays = Spin(monthly, "edtMonthlyDays", kMaxMonthDay);
    rbMonthlyThe = new QRadioButton(QStringLiteral("The"), monthly);
    rbMonthlyThe->setObjectName(QStringLiteral("rbMonthlyThe"));
    cbMonthlyPeriod = new QComboBox(monthly);
    cbMonthlyPeriod->setObjectName(QStringLiteral("cbMonthlyPeriod"));
    // The item's index is WhichWeek, 0 to 4. TriggerOf adds one, so "Last" (4) is stored as 5.
    cbMonthlyPeriod->addItems({QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third"),
                               QStringLiteral("Fourth"), QStringLiteral("Last")});
    cbMonthlyMonth = new QComboBox(monthly);
    cbMonthlyMonth->setObjectName(QStringLiteral("cbMonthlyMonth"));
    // Monday first, because the item's index goes to WeekdayBitOfIndex as it is.
    cbMonthlyMonth->addItems({QStringLiteral("Monday"), QStringLiteral("Tuesday"), QStringLiteral("Wednesday"),
                              QStringLiteral("Thursday"), QStringLiteral("Friday"), QStringLiteral("Saturday"),
                              QStringLiteral("Sunday")});
    auto* monthlyLayout = new QVBoxLayout(monthly);
    monthlyLayout->addLayout(
        Row({rbMonthlyDay, edtMonthlyDays, new QLabel(QStringLiteral("of the month(s)"), monthly)}));
    monthlyLayout->addLayout(
        Row({rbMonthlyThe, cbMonthlyPeriod, cbMonthlyMonth, new QLabel(QStringLiteral("of the month(s)"), monthly)}));
    auto* months = new QGridLayout;
    for (int i = 0; i < 12; ++i) {
        chkMonths[i] = new QCheckBox(QLatin1String(kMonthCaptions[i]), monthly);
        chkMonths[i]->setObjectName(QLatin1String(kMonthNames[i]));
        // Months start ticked, as the week days do, so a newly chosen frequency is already a valid
        // schedule.
        chkMonths[i]->setChecked(true);
        months->addWidget(chkMonths[i], i / 4, i % 4);
    }
    monthlyLayout->addLayout(months);
    monthlyLayout->addStretch();

    pcFrequencyProperties->addWidget(daily);
    pcFrequencyProperties->addWidget(weekly);
    pcFrequencyProperties->addWidget(monthly);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(form);
    layout->addWidget(pcFrequencyProperties, 1);

    const auto changed = [this] { emit Changed(); };
    // The page is switched before Changed goes out, so a listener finds the editor already showing
    // the new frequency.
    connect(cbFrequency, &QComboBox::currentIndexChanged, this, [this] {
        cbFrequencyChange();
        emit Changed();
    });
    // Switching from one button to the other toggles both, so this runs twice and Changed goes out
    // twice. Each run works out the enabled state afresh from the buttons.
    for (QRadioButton* rb : {rbMonthlyDay, rbMonthlyThe})
        connect(rb, &QRadioButton::toggled, this, [this] {
            rbMonthlyDayClick();
            emit Changed();
        });
    connect(tmTaskTime, &QTimeEdit::timeChanged, this, changed);
    for (QSpinBox* s : {edtDailyDays, edtWeeklyWeeks, edtMonthlyDays})
        connect(s, &QSpinBox::valueChanged, this, changed);
    for (QComboBox* c : {cbMonthlyPeriod, cbMonthlyMonth})
        connect(c, &QComboBox::currentIndexChanged, this, changed);
    for (QCheckBox* c : chkDays)
        connect(c, &QCheckBox::toggled, this, changed);
    for (QCheckBox* c : chkMonths)
        connect(c, &QCheckBox::toggled, this, changed);
    // The starting values were set before the connections existed, so no handler has run yet;
    // these calls bring the page and the enabled controls into line with them.
    cbFrequencyChange();
    rbMonthlyDayClick();
}

void TScheduleEditor::cbFrequencyChange()
{
    pcFrequencyProperties->setCurrentIndex(cbFrequency->currentIndex());
}

// Only enables or disables: the controls of the side not chosen keep their values, so going back
// to it brings them up again.
void TScheduleEditor::rbMonthlyDayClick()
{
    edtMonthlyDays->setEnabled(rbMonthlyDay->isChecked());
    cbMonthlyPeriod->setEnabled(rbMonthlyThe->isChecked());
    cbMonthlyMonth->setEnabled(rbMonthlyThe->isChecked());
}

// Fills every field whatever the frequency, so values on the pages not shown travel along;
// ScheduleProblem and TriggerOf pick out the ones that matter.
TScheduleChoice TScheduleEditor::Choice() const
{
    TScheduleChoice c;
    c.Frequency = cbFrequency->currentIndex();
    c.StartHour = tmTaskTime->time().hour();
    c.StartMinute = tmTaskTime->time().minute();
    c.DailyDays = edtDailyDays->value();
    c.WeeklyWeeks = edtWeeklyWeeks->value();
    // Cleared first because the loop only adds bits; a default set would otherwise show through
    // unticked boxes.
    c.WeekDays = 0;
    for (int i = 0; i < 7; ++i)
        if (chkDays[i]->isChecked())
            c.WeekDays |= WeekdayBitOfIndex(i);
    c.MonthlyByDay = rbMonthlyDay->isChecked();
    c.MonthDay = edtMonthlyDays->value();
    c.WhichWeek = cbMonthlyPeriod->currentIndex();
    c.Weekday = cbMonthlyMonth->currentIndex();
    c.Months = 0;
    // Bit i stands for month i + 1: March has i = 2 and gives 1 << 2 = 4.
    for (int i = 0; i < 12; ++i)
        if (chkMonths[i]->isChecked())
            c.Months |= std::uint16_t(1u << i);
    return c;
}

// The reverse of Choice. Each control that really changes emits Changed at once, so a listener can
// be called while only some of the fields have been applied; the last such signal comes when the
// controls hold the whole choice.
void TScheduleEditor::SetChoice(const TScheduleChoice& c)
{
    cbFrequency->setCurrentIndex(c.Frequency);
    tmTaskTime->setTime(QTime(c.StartHour, c.StartMinute));
    edtDailyDays->setValue(c.DailyDays);
    edtWeeklyWeeks->setValue(c.WeeklyWeeks);
    for (int i = 0; i < 7; ++i)
        chkDays[i]->setChecked(c.WeekDays & WeekdayBitOfIndex(i));
    (c.MonthlyByDay ? rbMonthlyDay : rbMonthlyThe)->setChecked(true);
    edtMonthlyDays->setValue(c.MonthDay);
    cbMonthlyPeriod->setCurrentIndex(c.WhichWeek);
    cbMonthlyMonth->setCurrentIndex(c.Weekday);
    for (int i = 0; i < 12; ++i)
        chkMonths[i]->setChecked((c.Months >> i) & 1u);
    // Qt's setters signal only on a change, so the page and the enabled controls are set here
    // without relying on a signal.
    cbFrequencyChange();
    rbMonthlyDayClick();
}

} // namespace tarnel::quennet
