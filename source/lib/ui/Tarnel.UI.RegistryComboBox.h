// A combo box that keeps its most recent entries (newest first) in the current user's registry under its own
// key: RegistryKey followed by the box's object name, values "Count" and "Item(0)", "Item(1)", ...
// A long entry never widens the box or its window: the box keeps the width its layout gives it, the whole text
// is its tooltip, and the list shows whole entries up to the screen's width, longer ones elided in the middle
// with the whole text as the entry's tooltip.
#pragma once

#include <QComboBox>
#include <QString>

namespace tarnel {

class TRegCombo : public QComboBox {
    Q_OBJECT
public:
    explicit TRegCombo(QWidget* parent = nullptr);

    QString RegistryKey() const { return m_registryKey; }
    // Loads the list kept under the new key and shows its newest entry.
    void SetRegistryKey(const QString& value);
    int MaxItems() const { return m_maxItems; }
    void SetMaxItems(int value);
    // The key the list lives under (RegistryKey, a backslash, the object name).
    QString FullKey() const;

    // Empty key (or unreadable values) leaves the list with what was read so far.
    void LoadItems();
    // Remembers the current text, then writes the whole list; a failed write raises
    // "Unable to write to registry (%s)".
    void SaveItems();
    // The remembered text moves to (or is added at) the top.
    void AddCurrentText();
    void TrimItems();
    QStringList Items() const;
    QString RememberedText() const { return m_rememberedText; }

    // The width the box asks for, whatever its entries: what about this many characters take.
    static constexpr int kContentsLength = 24;

    void showPopup() override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetItemToolTips();

    QString m_registryKey = QStringLiteral("Software\\Tarnel\\V3\\");
    int m_maxItems = 10;
    QString m_rememberedText;
};

} // namespace tarnel
