/*
 * Widget helpers for rows of controls: a wrapping label that keeps its minimum height in step with
 * its width, factories for named edits and browse buttons, and a path from a file chooser into an
 * edit. BrowseInto goes through ChooseFiles, which drops empty names, so a cancelled choice
 * arrives as an empty list.
 */
#include "Morwick.Controls.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>

namespace tarnel {

TWrappedLabel::TWrappedLabel(QWidget* parent) : QLabel(parent)
{
    setWordWrap(true);
}

QSize TWrappedLabel::minimumSizeHint() const
{
    QSize size = QLabel::minimumSizeHint();
    // Before it is shown the label has no width of its own yet.
    if (isVisible())
        size.setHeight(qMax(size.height(), heightForWidth(width())));
    return size;
}

void TWrappedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Only a new width changes how the text wraps. updateGeometry makes the layout ask
    // minimumSizeHint again; height changes are left out because they would only cause needless
    // layout passes.
    if (event->oldSize().width() != event->size().width())
        updateGeometry();
}

QLineEdit* NamedEdit(QWidget* parent, const char* name, const QString& text)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QPushButton* BrowseButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(QStringLiteral("..."), parent);
    if (name)
        button->setObjectName(QString::fromLatin1(name));
    button->setFixedWidth(32);
    // Inside a dialog a push button is auto-default, so Enter could press this one instead of the
    // dialog's own default.
    button->setAutoDefault(false);
    return button;
}

QWidget* EditWithBrowse(QWidget* parent, QLineEdit* edit, QPushButton* browse)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return row;
}

QStringList ChooseFiles(QWidget* parent, TMorwickFileDialog kind, const QString& start)
{
    QStringList files = MorwickDialogs().ChooseFiles(parent, kind, start);
    files.removeAll(QString());
    return files;
}

void BrowseInto(QWidget* parent, TMorwickFileDialog kind, QLineEdit* edit)
{
    const QStringList files = ChooseFiles(parent, kind, edit->text());
    if (!files.isEmpty())
        edit->setText(files.first());
}

} // namespace tarnel
