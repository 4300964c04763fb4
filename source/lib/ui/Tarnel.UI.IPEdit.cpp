/*
 * Builds an IP address entry field from a frame holding up to eight line edits, with separator
 * labels between them. Each part hands its keys, focus loss and clicks to the owning frame, whose
 * Field handlers either act on them or leave them to QLineEdit. A version switch keeps the same
 * widgets: BuildFields sets the part count, separator, length and placeholder and writes back the
 * text remembered for that version, then LayoutFields places everything. Typed and pasted text is
 * checked through IsValidPart, which follows m_version, so the version has to be set before parts
 * are filled.
 */
#include "Tarnel.UI.IPEdit.h"

#include "Tarnel.IP.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QValidator>

namespace tarnel {

namespace {

// The slot of a version in m_remembered: 1 for IPv6, 0 for everything else.
int VersionIndex(TIPVersion version)
{
    return version == avIPv6 ? 1 : 0;
}

// The check of one part, whatever changes it: typing, pasting, dropping or the selection clipboard.
class TIPPartValidator : public QValidator {
public:
    explicit TIPPartValidator(TIPEdit* owner) : QValidator(owner), m_owner(owner) {}
    // Upper-cases the input in place, so hex letters appear as capitals however they were typed.
    // Empty text is Intermediate rather than Invalid, which lets the user clear a part and retype
    // it; FieldExit fills it again if it is left empty.
    State validate(QString& input, int&) const override
    {
        input = input.toUpper();
        if (input.isEmpty())
            return Intermediate;
        return m_owner->IsValidPart(input) ? Acceptable : Invalid;
    }

private:
    // Asked at each check, so a version switch changes the rule without a new validator.
    TIPEdit* m_owner;
};

bool ClipboardHasText()
{
    return !QApplication::clipboard()->text().isEmpty();
}

} // namespace

// --- TIPPopup ------------------------------------------------------------------------------------------------

TIPPopup::TIPPopup(QLineEdit* part) : QMenu(part), m_part(part)
{
    struct Entry {
        Item item;
        const char* caption;
        const char* shortcut;
        bool separatorAfter;
    };
    // The rows stand in menu order, and item is the index into m_actions. Every Item value needs a
    // row here, because the connections below and DoPopup use each action without a null check.
    static const Entry kEntries[] = {
        {piUndo, "&Undo", "Ctrl+Z", true},
        {piCut, "&Cut", "Ctrl+X", false},
        {piCopy, "&Copy", "Ctrl+C", false},
        {piPaste, "&Paste", "Ctrl+V", false},
        {piDelete, "&Delete", "Del", true},
        {piCopyIPAddress, "Copy &IP Address", "Alt+C", false},
        {piPasteIPAddress, "Paste &IP Address", "Alt+V", true},
        {piSelectAll, "&Select All", "Ctrl+A", false},
    };
    for (const Entry& e : kEntries) {
        QAction* action = addAction(QString::fromLatin1(e.caption));
        action->setData(int(e.item));
        action->setShortcut(QKeySequence(QString::fromLatin1(e.shortcut)));
        // Shown in the menu only: the part handles its own keys.
        action->setShortcutContext(Qt::WidgetShortcut);
        m_actions[e.item] = action;
        if (e.separatorAfter)
            addSeparator();
    }
    connect(m_actions[piUndo], &QAction::triggered, part, &QLineEdit::undo);
    connect(m_actions[piCut], &QAction::triggered, part, &QLineEdit::cut);
    connect(m_actions[piCopy], &QAction::triggered, part, &QLineEdit::copy);
    // Goes through PasteChecked because QLineEdit::paste would cut a text that is too long to the
    // maximum length instead of refusing it.
    connect(m_actions[piPaste], &QAction::triggered, part, [part] {
        if (auto* byte = qobject_cast<TIPByteEdit*>(part))
            byte->PasteChecked();
    });
    connect(m_actions[piDelete], &QAction::triggered, part, [part] { part->del(); });
    connect(m_actions[piSelectAll], &QAction::triggered, part, &QLineEdit::selectAll);
    // Looked up when an item is triggered. It is null when the part is not a direct child of a
    // TIPEdit, and the two address items then do nothing.
    auto owner = [part] { return qobject_cast<TIPEdit*>(part->parentWidget()); };
    connect(m_actions[piCopyIPAddress], &QAction::triggered, part, [owner] {
        if (TIPEdit* edit = owner())
            edit->CopyIPAddress();
    });
    connect(m_actions[piPasteIPAddress], &QAction::triggered, part, [owner] {
        if (TIPEdit* edit = owner())
            edit->PasteIPAddress();
    });
}

// Only brings the items' enabled states up to date; opening the menu is left to the caller, as
// contextMenuEvent does with exec.
void TIPPopup::DoPopup()
{
    // Counts as read-only here only while it is also enabled.
    const bool readOnly = m_part->isReadOnly() && m_part->isEnabled();
    const bool hasSelection = m_part->hasSelectedText();
    const bool empty = m_part->text().isEmpty();
    m_actions[piUndo]->setEnabled(m_part->isUndoAvailable());
    m_actions[piCut]->setEnabled(hasSelection && !readOnly);
    m_actions[piCopy]->setEnabled(hasSelection);
    m_actions[piPaste]->setEnabled(ClipboardHasText() && !readOnly);
    m_actions[piDelete]->setEnabled(hasSelection && !readOnly);
    m_actions[piCopyIPAddress]->setEnabled(!empty);
    m_actions[piPasteIPAddress]->setEnabled(ClipboardHasText() && !readOnly);
    m_actions[piSelectAll]->setEnabled(!empty);
}

// --- TIPByteEdit ---------------------------------------------------------------------------------------------

TIPByteEdit::TIPByteEdit(TIPEdit* owner, int tag)
    : QLineEdit(owner), m_owner(owner), m_tag(tag), m_popup(new TIPPopup(this))
{
    setObjectName(QStringLiteral("Part%1").arg(tag));
    setFrame(false);
    setAlignment(Qt::AlignCenter);
    setText(QStringLiteral("0"));
    setValidator(new TIPPartValidator(owner));
}

// Works out the text the paste would produce and tests that before touching the part. With 12 in
// an IPv4 part, the cursor at the end and 34 on the clipboard, the result 1234 is longer than 3
// and nothing changes; pasting 0 between the two digits gives 102, which is accepted.
void TIPByteEdit::PasteChecked()
{
    // Needed here because the paste shortcut in FieldKeyDown calls this without looking at the
    // read-only state.
    if (isReadOnly())
        return;
    const QString clip = QApplication::clipboard()->text();
    if (clip.isEmpty())
        return;
    QString result = text();
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    // Without a selection the replaced length is 0, so this is a plain insertion at the cursor.
    result.replace(start, selectedText().size(), clip);
    if (result.size() > maxLength() || !m_owner->IsValidPart(result.toUpper()))
        return;
    // insert() replaces the selection just as the trial above did and, unlike setText(), keeps the
    // undo history, so the paste can be undone.
    insert(clip.toUpper());
}

void TIPByteEdit::keyPressEvent(QKeyEvent* event)
{
    if (!m_owner->FieldKeyDown(this, event))
        QLineEdit::keyPressEvent(event);
}

void TIPByteEdit::keyReleaseEvent(QKeyEvent* event)
{
    m_owner->FieldKeyUp(this, event);
    QLineEdit::keyReleaseEvent(event);
}

void TIPByteEdit::focusOutEvent(QFocusEvent* event)
{
    // Runs before the base class so that the part is already filled or padded when QLineEdit ends
    // the edit and may emit editingFinished.
    m_owner->FieldExit(this);
    QLineEdit::focusOutEvent(event);
}

void TIPByteEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    m_owner->FieldClick();
}

void TIPByteEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLineEdit::mouseDoubleClickEvent(event);
    emit m_owner->DblClick();
}

void TIPByteEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // Selection, undo state and clipboard may have changed since the last opening, so the states
    // are refreshed before the menu is shown.
    m_popup->DoPopup();
    m_popup->exec(event->globalPos());
}

// --- TIPEdit -------------------------------------------------------------------------------------------------

TIPEdit::TIPEdit(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setFocusPolicy(Qt::StrongFocus);
    m_maskFont = QApplication::font();
    // A widget that is not yet shown gets its resize event only on showing, so this does not run
    // LayoutFields before BuildFields has created the parts it uses.
    resize(140, 21);
    BuildFields();
    // Judged by where the focus is once it has moved: entering the frame passes it straight on to a part.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget*) {
        QWidget* focus = QApplication::focusWidget();
        const bool inside = focus && (focus == this || isAncestorOf(focus));
        // Moving from one part to another leaves inside true, so Enter and Exit are emitted only
        // when the focus crosses the control's border.
        if (inside == m_focusInside)
            return;
        m_focusInside = inside;
        if (inside)
            emit Enter();
        else
            emit Exit();
    });
}

bool TIPEdit::IsValidPart(const QString& text) const
{
    if (text.isEmpty())
        return true;
    return m_version == avIPv6 ? IsIPv6Group(text) : IsIPv4Octet(text);
}

// Runs from the constructor and on every version switch. Widgets are created on the first run
// only; IPv4 merely hides parts 5 to 8, so pointers obtained from Part stay usable across
// switches. It places nothing, so a switch has to call LayoutFields afterwards.
void TIPEdit::BuildFields()
{
    const bool v6 = m_version == avIPv6;
    m_count = v6 ? 8 : 4;
    m_separator = v6 ? QLatin1Char(':') : QLatin1Char('.');
    m_partLength = v6 ? 4 : 3;
    m_placeholder = v6 ? QStringLiteral("0000") : QStringLiteral("0");
    for (int i = 0; i < 8; ++i) {
        if (!m_parts[i]) {
            m_parts[i] = new TIPByteEdit(this, i + 1);
            connect(m_parts[i], &QLineEdit::textChanged, this, [this] { emit Change(); });
        }
        TIPByteEdit* part = m_parts[i];
        part->setMaxLength(m_partLength);
        part->setFont(font());
        part->setToolTip(toolTip());
        part->setReadOnly(m_readOnly);
        part->setVisible(i < m_count);
    }
    for (int i = 0; i < 7; ++i) {
        if (!m_separators[i]) {
            m_separators[i] = new QLabel(this);
            m_separators[i]->setObjectName(QStringLiteral("Separator%1").arg(i + 1));
            m_separators[i]->setAlignment(Qt::AlignCenter);
            m_separators[i]->setAttribute(Qt::WA_TranslucentBackground);
            m_separators[i]->installEventFilter(this);
        }
        QLabel* label = m_separators[i];
        label->setText(m_separator);
        label->setFont(font());
        label->adjustSize();
        label->setVisible(i < m_count - 1);
    }
    if (!m_maskLabel) {
        m_maskLabel = new QLabel(this);
        m_maskLabel->setObjectName(QStringLiteral("MaskLabel"));
        m_maskLabel->setText(QStringLiteral("/%1").arg(m_cidr));
        m_maskLabel->setVisible(false);
    }
    // The text kept when this version was last left, or the all-zero address before that. The
    // pieces are checked against the new m_version, which SetIPVersion has already set.
    SetText(m_remembered[VersionIndex(m_version)]);
}

// Shares the width evenly among the visible parts but never goes below the room for a full part,
// widening the control if it must. It needs the widgets from BuildFields.
void TIPEdit::LayoutFields()
{
    // The resize calls below can come back here through resizeEvent; the flag ends that inner
    // call. It must be cleared on every way out, or all later layouts would be skipped.
    if (m_layingOut)
        return;
    m_layingOut = true;
    const bool v6 = m_version == avIPv6;
    int maskWidth = 0;
    if (m_showMask) {
        m_maskLabel->setFont(m_maskFont);
        // Reserves room for three digits whatever m_cidr is, so the parts do not shift when the
        // prefix length changes.
        maskWidth = QFontMetrics(m_maskFont).horizontalAdvance(QStringLiteral("128")) + 6;
    }
    const QFontMetrics metrics(font());
    // A little room beside the digits so the caret never covers one.
    const int minPartWidth = metrics.horizontalAdvance(v6 ? QStringLiteral("0000") : QStringLiteral("000")) + 4;
    // A fixed width for each version; it can still grow below when the font needs more.
    if (m_autoResize)
        resize(v6 ? 270 : 140, height());
    const int frame = width() - contentsRect().width();
    const int textHeight = metrics.height() + 2;
    const int separatorWidth = m_separators[0]->sizeHint().width();
    // For example, a width of 140 with a frame of 4, separators of 4 and no mask gives (140 - 4 -
    // 12) / 4 = 31 for each IPv4 part. If the font needed 40, the parts would take 40 and
    // neededWidth would be 4 + 160 + 12 = 176. Pixels lost in the division stay free at the right.
    const int partWidth =
        std::max(minPartWidth, (width() - frame - maskWidth - separatorWidth * (m_count - 1)) / std::max(1, m_count));
    const int neededWidth = frame + partWidth * m_count + separatorWidth * (m_count - 1) + maskWidth;
    if (height() < frame + textHeight) {
        resize(width(), frame + textHeight);
    } else if (width() < neededWidth) {
        resize(neededWidth, height());
    }
    const QRect client = contentsRect();
    const int top = client.top() + (client.height() - textHeight) / 2;
    for (int i = 0; i < 8; ++i) {
        const int left = client.left() + i * (separatorWidth + partWidth);
        m_parts[i]->setGeometry(left, top, partWidth, textHeight);
        if (i < 7)
            m_separators[i]->setGeometry(left + partWidth, top, separatorWidth, textHeight);
    }
    const int maskLeft = client.left() + m_count * partWidth + (m_count - 1) * separatorWidth + 3;
    m_maskLabel->adjustSize();
    m_maskLabel->move(maskLeft, client.top() + (client.height() - m_maskLabel->height()) / 2);
    m_maskLabel->setVisible(m_showMask);
    m_layingOut = false;
}

void TIPEdit::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    LayoutFields();
}

void TIPEdit::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    LayoutFields();
}

// A separator's clicks count as the control's.
bool TIPEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (qobject_cast<QLabel*>(watched) && watched != m_maskLabel) {
        if (event->type() == QEvent::MouseButtonRelease)
            emit Click();
        else if (event->type() == QEvent::MouseButtonDblClick)
            emit DblClick();
    }
    return QFrame::eventFilter(watched, event);
}

void TIPEdit::focusInEvent(QFocusEvent* event)
{
    QFrame::focusInEvent(event);
    // Focus arriving by Shift+Tab goes to the last visible part, any other to the first. The
    // reason is passed on because QLineEdit selects its text when it is reached by a tab key.
    if (event->reason() != Qt::BacktabFocusReason || !m_parts[m_count - 1])
        m_parts[0]->setFocus(event->reason());
    else
        m_parts[m_count - 1]->setFocus(event->reason());
}

void TIPEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // The frame has no menu of its own.
    event->accept();
}

QString TIPEdit::GetText() const
{
    QStringList pieces;
    for (int i = 0; i < m_count; ++i)
        pieces << m_parts[i]->text();
    // A part that has been cleared and still has the focus gives an empty piece, as in 10..0.1.
    return pieces.join(m_separator);
}

void TIPEdit::SetText(const QString& value)
{
    QStringList pieces;
    if (m_version == avIPv6) {
        pieces = ExpandIPv6(value, true).split(QLatin1Char(':'));
    } else {
        // A partial address (fewer than four octets) still fills the parts it has; each octet loses its
        // leading zeros, and a piece that is no octet leaves its part alone.
        for (const QString& piece : value.trimmed().split(QLatin1Char('.')))
            pieces << (IsIPv4Octet(piece) ? StripLeadingZeros(piece, false) : QString());
    }
    // Empty pieces are skipped and surplus ones ignored. In IPv4, 10.300.7 sets part 1 to 10 and
    // part 3 to 7, while parts 2 and 4 keep their text.
    for (int i = 0; i < m_count && i < pieces.size(); ++i)
        if (!pieces[i].isEmpty() && IsValidPart(pieces[i]))
            m_parts[i]->setText(pieces[i]);
}

void TIPEdit::SetIPVersion(TIPVersion value)
{
    if (value != avIPv6)
        value = avIPv4;
    if (value == m_version)
        return;
    m_remembered[VersionIndex(m_version)] = GetText();
    m_version = value;
    BuildFields();
    LayoutFields();
}

void TIPEdit::SetShowMask(bool value)
{
    m_showMask = value;
    LayoutFields();
}

void TIPEdit::SetCIDRMask(int value)
{
    // Clamped to the same range in either version: -5 becomes 0 and 200 becomes 128.
    m_cidr = std::clamp(value, 0, 128);
    LayoutFields();
    m_maskLabel->setText(QStringLiteral("/%1").arg(m_cidr));
    // LayoutFields fitted the label to its previous text, so it is sized again for the new one.
    m_maskLabel->adjustSize();
}

void TIPEdit::SetAutoResize(bool value)
{
    m_autoResize = value;
    LayoutFields();
}

void TIPEdit::SetMaskFont(const QFont& value)
{
    m_maskFont = value;
    LayoutFields();
}

void TIPEdit::SetReadOnly(bool value)
{
    // Kept as well as applied, because BuildFields sets it on the parts again at a version switch.
    m_readOnly = value;
    for (TIPByteEdit* part : m_parts)
        part->setReadOnly(value);
}

void TIPEdit::SetEnabled(bool value)
{
    setEnabled(value);
    // Qt keeps a child that was disabled explicitly disabled even when its parent is enabled
    // again. After SetEnabled(false), a plain setEnabled(true) on the frame would therefore leave
    // the parts disabled; use this method in both directions.
    for (TIPByteEdit* part : m_parts)
        part->setEnabled(value);
    for (QLabel* label : m_separators)
        label->setEnabled(value);
}

void TIPEdit::CopyIPAddress()
{
    QApplication::clipboard()->setText(GetText());
}

void TIPEdit::PasteIPAddress()
{
    const QString text = QApplication::clipboard()->text().trimmed();
    // The version is compared first, so SetText is not handed an address of the other kind; with
    // an IPv4 control, ::1 on the clipboard is ignored. The read-only state is not looked at here:
    // FieldKeyDown and the popup test it before they call.
    if (GetIPVersion(text) == m_version && m_version != avNone)
        SetText(text);
}

void TIPEdit::FocusPart(int position)
{
    // Positions outside the visible parts are ignored. The tab reason makes QLineEdit select the
    // whole part, so the next digit typed replaces its text.
    if (position >= 1 && position <= m_count)
        m_parts[position - 1]->setFocus(Qt::TabFocusReason);
}

bool TIPEdit::FieldKeyDown(TIPByteEdit* part, QKeyEvent* event)
{
    const int key = event->key();
    const int tag = part->Tag();
    // The keypad flag is dropped so that keypad digits count as unmodified keys.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::AltModifier && (key == Qt::Key_C || key == Qt::Key_V)) {
        if (key == Qt::Key_C)
            CopyIPAddress();
        else if (!part->isReadOnly())
            PasteIPAddress();
        return true;
    }
    // A paste goes through the part's check like typing; the other editing shortcuts keep their default handling.
    if (event->matches(QKeySequence::Paste)) {
        part->PasteChecked();
        return true;
    }
    // These have to leave here: further down a Ctrl combination counts as consumed, so Ctrl+C
    // would never reach QLineEdit and nothing would be copied.
    for (auto standard : {QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::SelectAll})
        if (event->matches(standard))
            return false;
    switch (key) {
    case Qt::Key_Backspace:
        // Backspace in an empty part steps back to the previous one, whose text is then selected,
        // so another Backspace clears it whole. Otherwise QLineEdit deletes as usual.
        if (part->text().isEmpty() && tag > 1) {
            part->setText(m_placeholder);
            FocusPart(tag - 1);
            return true;
        }
        return false;
    case Qt::Key_Left:
        // The arrow keys cross to the neighbouring part only from the edge of the text; inside it,
        // and at the two ends of the address, QLineEdit handles them.
        if (part->cursorPosition() == 0 && tag > 1) {
            FocusPart(tag - 1);
            return true;
        }
        return false;
    case Qt::Key_Right:
        if (part->cursorPosition() == part->text().size() && tag < m_count) {
            FocusPart(tag + 1);
            return true;
        }
        return false;
    case Qt::Key_Period:
    case Qt::Key_Comma: // the keypad's decimal key under some layouts
        if (key == Qt::Key_Comma && !(event->modifiers() & Qt::KeypadModifier))
            break;
        // In the last part the key is consumed without moving.
        if (tag < m_count) {
            m_swallowClick = true;
            FocusPart(tag + 1);
        }
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Left to the dialog (its default and cancel buttons).
        event->ignore();
        // Returning true keeps the key from QLineEdit, so no returnPressed is emitted, while the
        // ignored event travels on to the parent widgets.
        return true;
    default:
        break;
    }
    const bool digit = key >= Qt::Key_0 && key <= Qt::Key_9;
    const bool hexLetter = key >= Qt::Key_A && key <= Qt::Key_F;
    if ((digit || hexLetter) && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
        // Selected characters do not count, since typing replaces them. With 192 and no selection,
        // 3 - 0 equals 3, so a typed 5 goes to the next part; with 192 selected, 3 - 3 is 0 and
        // the 5 replaces it. With 25 the part is not full, so a 6 stays here and the validator
        // refuses 256.
        const bool full = part->text().size() - part->selectedText().size() == m_partLength;
        if (full && tag < m_count && (m_version == avIPv6 || digit)) {
            // tag counts from 1 and the array from 0, so this index is the part after the current
            // one.
            TIPByteEdit* next = m_parts[tag];
            next->setText(event->text().toUpper());
            // This focus reason does not select the text, and the cursor is put behind the carried
            // character, so the next key adds to it instead of replacing it.
            next->setFocus(Qt::OtherFocusReason);
            next->deselect();
            next->setCursorPosition(1);
            return true;
        }
        return false;
    }
    // Any other typed character is checked by the part; other keys do nothing here.
    if (!event->text().isEmpty() && event->text().at(0).isPrint()
        && (mods & (Qt::ControlModifier | Qt::AltModifier)) == 0)
        return false;
    // Home, End and Ctrl combinations not let through above end here, and so does the press of
    // Delete, which FieldKeyUp acts on at release.
    return true;
}

void TIPEdit::FieldKeyUp(TIPByteEdit* part, QKeyEvent* event)
{
    if (event->key() != Qt::Key_Delete || part->hasSelectedText() || part->isReadOnly())
        return;
    const int pos = part->cursorPosition();
    QString text = part->text();
    // Removes the character after the cursor: with 192 and the cursor at 1 the part becomes 12.
    // setText moves the cursor to the end, so it is put back.
    if (pos < text.size()) {
        text.remove(pos, 1);
        part->setText(text);
        part->setCursorPosition(pos);
    }
}

void TIPEdit::FieldExit(TIPByteEdit* part)
{
    // Completes a part as the focus leaves it: an empty one gets 0 or 0000, and an IPv6 group
    // shorter than four characters is padded to four. An IPv4 octet stays as typed.
    if (part->text().isEmpty())
        part->setText(m_placeholder);
    else if (m_version == avIPv6 && part->text().size() < 4)
        part->setText(PadWithZeros(part->text(), 4));
}

void TIPEdit::FieldClick()
{
    // Set when the period key moves the focus on: the next click is dropped and the flag cleared,
    // so the ones after it are reported again.
    if (m_swallowClick) {
        m_swallowClick = false;
        return;
    }
    emit Click();
}

} // namespace tarnel
