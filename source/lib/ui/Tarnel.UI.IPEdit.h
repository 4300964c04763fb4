// The entry field for one IPv4 or IPv6 address: one small edit per octet or group with the separators drawn
// between them, optionally followed by a "/n" prefix-length label. Every change of a part, typed or pasted, is
// checked against the address syntax of its version; the parts move like one continuous field.
#pragma once

#include "Tarnel.IP.Types.h"

#include <QFont>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <array>

class QLabel;

namespace tarnel {

class TIPEdit;

// The context menu of one part; the enabling of its items is worked out each time it opens (DoPopup).
class TIPPopup : public QMenu {
    Q_OBJECT
public:
    enum Item { piUndo, piCut, piCopy, piPaste, piDelete, piCopyIPAddress, piPasteIPAddress, piSelectAll, kItemCount };
    explicit TIPPopup(QLineEdit* part);
    void DoPopup();
    QAction* Action(Item item) const { return m_actions[item]; }

private:
    QLineEdit* m_part;
    std::array<QAction*, kItemCount> m_actions{};
};

// One octet or group. Tag is its position, 1 to 8.
class TIPByteEdit : public QLineEdit {
    Q_OBJECT
public:
    TIPByteEdit(TIPEdit* owner, int tag);
    int Tag() const { return m_tag; }
    TIPPopup* Popup() const { return m_popup; }
    Qt::Alignment Alignment() const { return alignment(); }
    void SetAlignment(Qt::Alignment value) { setAlignment(value); }
    // Pastes the clipboard's text in place of the selection only when the whole result is still a valid part:
    // a text too long for the part is refused, not cut.
    void PasteChecked();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    TIPEdit* m_owner;
    int m_tag;
    TIPPopup* m_popup;
};

class TIPEdit : public QFrame {
    Q_OBJECT
public:
    explicit TIPEdit(QWidget* parent = nullptr);

    TIPVersion IPVersion() const { return m_version; }
    // avNone or any other value is stored as avIPv4; the text of the version left is kept for a switch back.
    void SetIPVersion(TIPVersion value);
    // The visible parts joined by the separator, exactly as they stand.
    QString GetText() const;
    // IPv4 is shortened, IPv6 expanded (an invalid IPv6 text raises and changes nothing); the pieces fill parts
    // 1, 2, ... and missing ones leave their parts unchanged.
    void SetText(const QString& value);
    bool ShowMask() const { return m_showMask; }
    void SetShowMask(bool value);
    int CIDRMask() const { return m_cidr; }
    void SetCIDRMask(int value);
    bool AutoResize() const { return m_autoResize; }
    void SetAutoResize(bool value);
    QFont MaskFont() const { return m_maskFont; }
    void SetMaskFont(const QFont& value);
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool value);
    void SetEnabled(bool value);

    void CopyIPAddress();
    // The clipboard's text, trimmed, when it is an address of this control's version; anything else is ignored.
    void PasteIPAddress();

    int PartCount() const { return m_count; }
    TIPByteEdit* Part(int position) const { return m_parts[position - 1]; } // 1-based
    QLabel* MaskLabel() const { return m_maskLabel; }
    QLabel* Separator(int position) const { return m_separators[position - 1]; } // 1-based, below PartCount

    // The part handlers; a part calls them for its events. True when the key was consumed.
    bool FieldKeyDown(TIPByteEdit* part, QKeyEvent* event);
    void FieldKeyUp(TIPByteEdit* part, QKeyEvent* event);
    void FieldExit(TIPByteEdit* part);
    void FieldClick();
    // Whether text may stand in a part of this control's version: empty, or a valid octet or group.
    bool IsValidPart(const QString& text) const;

signals:
    void Change();
    void Click();
    void DblClick();
    // The focus came into the control (to any part) or left it.
    void Enter();
    void Exit();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildFields();
    void LayoutFields();
    void FocusPart(int position);

    TIPVersion m_version = avIPv4;
    int m_count = 4;
    QChar m_separator = QLatin1Char('.');
    int m_partLength = 3;
    QString m_placeholder = QStringLiteral("0");
    QString m_remembered[2] = {QStringLiteral("0.0.0.0"), QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000")};
    std::array<TIPByteEdit*, 8> m_parts{};
    std::array<QLabel*, 7> m_separators{};
    QLabel* m_maskLabel = nullptr;
    bool m_showMask = false;
    int m_cidr = 0;
    bool m_autoResize = false;
    QFont m_maskFont;
    bool m_readOnly = false;
    bool m_swallowClick = false;
    bool m_layingOut = false;
    bool m_focusInside = false;
};

} // namespace tarnel
