// A combo box that keeps its most recent entries (newest first) in the current user's registry under its own
// key: RegistryKey followed by the box's object name, values "Count" and "Item(0)", "Item(1)", ...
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

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_registryKey = QStringLiteral("Software\\Tarnel\\V3\\");
    int m_maxItems = 10;
    QString m_rememberedText;
};

} // namespace tarnel
