/*
 * Keeps a most-recent-first list of entered texts and mirrors it in the registry. Signals copy
 * each change of the text to m_rememberedText; when the box loses focus, SaveItems has
 * AddCurrentText move that text to the top and then writes the list. LoadItems reads it back,
 * which SetRegistryKey triggers. The object name is part of the key, so it has to be set before
 * the registry key is.
 */
#include "Tarnel.UI.RegistryComboBox.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>

namespace tarnel {

using platform::RegistryStore;
using platform::RegValue;
using platform::RegValueType;

namespace {

QString ItemName(int i)
{
    return QStringLiteral("Item(%1)").arg(i);
}

} // namespace

TRegCombo::TRegCombo(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    // Qt must not add entries by itself when Enter is pressed; AddCurrentText does it, which keeps
    // the order and the limit.
    setInsertPolicy(QComboBox::NoInsert);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(kContentsLength);
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(this, &QComboBox::editTextChanged, this, [this](const QString& text) {
        m_rememberedText = text;
        setToolTip(text);
    });
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { m_rememberedText = text; });
}

void TRegCombo::SetRegistryKey(const QString& value)
{
    m_registryKey = value;
    LoadItems();
    // Replaces the edit text with the newest entry. With an empty list the text is left alone.
    if (count() > 0)
        setCurrentIndex(0);
}

void TRegCombo::SetMaxItems(int value)
{
    m_maxItems = value;
    TrimItems();
}

// Accepts the registry key with or without its final backslash: "Software\Tarnel\V3" and
// "Software\Tarnel\V3\" lead to the same place.
QString TRegCombo::FullKey() const
{
    QString key = m_registryKey;
    if (!key.endsWith(QLatin1Char('\\')))
        key += QLatin1Char('\\');
    return key + objectName();
}

void TRegCombo::LoadItems()
{
    // clear() empties the edit line too, so the text is taken first and put back after a stored
    // list has been read.
    const QString text = currentText();
    clear();
    RegistryStore& store = RegistryStore::CurrentUser();
    const QString key = FullKey();
    try {
        if (!store.keyExists(key))
            return;
        const auto countValue = store.readValue(key, QStringLiteral("Count"));
        // A missing Count, or one of another type, reads as an empty list.
        const int n = countValue && countValue->type == RegValueType::DWord ? int(countValue->dword) : 0;
        for (int i = 0; i < n; ++i) {
            const auto v = store.readValue(key, ItemName(i));
            // The first gap ends the list: with Count 5 and no Item(2), just Item(0) and Item(1)
            // are loaded.
            if (!v || (v->type != RegValueType::String && v->type != RegValueType::ExpandString))
                break;
            addItem(v->text);
        }
    } catch (const std::exception& e) {
        // An unreadable list stays as far as it was read.
        qWarning("Reading the recent entries of %s failed: %s", qUtf8Printable(key), e.what());
    }
    SetItemToolTips();
    setEditText(text);
}

void TRegCombo::SetItemToolTips()
{
    for (int i = 0; i < count(); ++i)
        setItemData(i, itemText(i), Qt::ToolTipRole);
}

void TRegCombo::showPopup()
{
    // Whole entries where the screen has room for them; the list may be wider than the box.
    const QFontMetrics metrics = view()->fontMetrics();
    // The list is at least as wide as the box. With a 200 pixel box and an entry that needs 928
    // with its margin, it becomes 928 wide, or 800 on a screen with room for 800.
    int widest = width();
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(itemText(i)) + 4 * metrics.averageCharWidth());
    const QScreen* shown = screen();
    const int room = shown ? shown->availableGeometry().width() : widest;
    view()->setMinimumWidth(std::min(widest, room));
    QComboBox::showPopup();
}

void TRegCombo::SaveItems()
{
    try {
        // Has to come before count() is read, since it can add or drop an entry.
        AddCurrentText();
        RegistryStore& store = RegistryStore::CurrentUser();
        const QString key = FullKey();
        RegValue countValue;
        countValue.type = RegValueType::DWord;
        countValue.dword = uint32_t(count());
        // Items left in the registry from a longer list do no harm, because LoadItems stops at
        // Count.
        store.writeValue(key, QStringLiteral("Count"), countValue);
        for (int i = 0; i < count(); ++i) {
            RegValue v;
            v.type = RegValueType::String;
            v.text = itemText(i);
            store.writeValue(key, ItemName(i), v);
        }
    } catch (const std::exception& e) {
        throw ETarnelError(QStringLiteral("Unable to write to registry (%1)").arg(ExceptionMessage(e)));
    }
}

void TRegCombo::AddCurrentText()
{
    // The copy is needed: removing or inserting entries can change the edit text, and the signals
    // then overwrite m_rememberedText.
    const QString text = m_rememberedText;
    if (text.isEmpty())
        return;
    // Texts that differ in case are separate entries.
    const int found = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found == 0) {
        setCurrentIndex(0);
        return;
    }
    // Taking the old entry out first avoids a duplicate: "c" entered into a, b, c gives c, a, b.
    if (found > 0)
        removeItem(found);
    insertItem(0, text);
    setItemData(0, text, Qt::ToolTipRole);
    TrimItems();
    setCurrentIndex(0);
}

void TRegCombo::TrimItems()
{
    // Drops the oldest entries from the end; a limit of zero or less empties the list.
    while (count() > std::max(0, m_maxItems))
        removeItem(count() - 1);
}

QStringList TRegCombo::Items() const
{
    QStringList list;
    for (int i = 0; i < count(); ++i)
        list << itemText(i);
    return list;
}

void TRegCombo::focusOutEvent(QFocusEvent* event)
{
    // Opening the box's own list, or switching to another program, is not leaving it.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        RouteErrors(this, [&] { SaveItems(); });
    QComboBox::focusOutEvent(event);
}

void TRegCombo::keyPressEvent(QKeyEvent* event)
{
    QComboBox::keyPressEvent(event);
    // Clears the list in memory; the registry keeps the old one until the next SaveItems.
    if (event->key() == Qt::Key_F11) {
        // The text being typed stays; only the list of recent entries goes.
        const QString text = currentText();
        clear();
        setEditText(text);
    }
}

} // namespace tarnel
