// The schedule controls of the wizard's "When" page, also the trigger editor of the task dialog: how often,
// the start time and the days, weeks or months of the chosen frequency.
#pragma once

#include "QuennetTasks.h"

#include <QWidget>
#include <array>

class QCheckBox;
class QComboBox;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

namespace tarnel::quennet {

class TScheduleEditor : public QWidget {
    Q_OBJECT
public:
    explicit TScheduleEditor(QWidget* parent = nullptr);

    TScheduleChoice Choice() const;
    void SetChoice(const TScheduleChoice& choice);

    void cbFrequencyChange();
    void rbMonthlyDayClick();

    QComboBox* cbFrequency;
    QTimeEdit* tmTaskTime;
    QStackedWidget* pcFrequencyProperties;
    QSpinBox* edtDailyDays;
    QSpinBox* edtWeeklyWeeks;
    // Monday first, as the page shows them.
    std::array<QCheckBox*, 7> chkDays;
    QRadioButton* rbMonthlyDay;
    QRadioButton* rbMonthlyThe;
    QSpinBox* edtMonthlyDays;
    QComboBox* cbMonthlyPeriod;
    QComboBox* cbMonthlyMonth;
    std::array<QCheckBox*, 12> chkMonths;

signals:
    // Any control changed.
    void Changed();
};

} // namespace tarnel::quennet
