// The address entry field: typing and moving between parts, the check every change of a part goes through
// (typing and pasting alike), copy and paste of whole addresses, version switching and the layout.
#include "Tarnel.UI.IPEdit.h"
#include "UiTestSupport.h"

#include <QClipboard>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnel;

namespace {

// The window owns edit through the layout and its parent, so no test deletes the field. Members
// are destroyed in reverse order, so the window goes, and edit with it, before env does.
class IPEditTest : public ::testing::Test {
protected:
    // Many tests ask which part has the focus, and Qt reports no focus widget while none of the
    // application's windows is active. That is why the window is activated and waited for here. A
    // fatal failure in SetUp makes googletest skip the test body, so no test runs on a window
    // without focus.
    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        edit = new TIPEdit(&window);
        layout->addWidget(edit);
        layout->addStretch(1);
        window.resize(320, 80);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Parts count from 1, up to 4 for IPv4 and up to 8 for IPv6. Parts 5 to 8 exist in IPv4 as
    // well, only hidden.
    TIPByteEdit* Part(int i) const { return edit->Part(i); }
    // Puts the caret into an emptied part.
    void EmptyPart(int i)
    {
        // The focus comes first, so the part is emptied while it holds it. A part that loses the
        // focus while empty gets its placeholder back.
        Part(i)->setFocus();
        Part(i)->clear();
    }
    QWidget* Focused() const { return QApplication::focusWidget(); }

    test::UiTestEnvironment env;
    QWidget window;
    TIPEdit* edit = nullptr;
};

TEST_F(IPEditTest, TypingIPv4ChecksEachOctetAndRunsOnIntoTheNextPart)
{
    EXPECT_EQ(edit->GetText(), "0.0.0.0");
    EmptyPart(1);
    QTest::keyClicks(Part(1), "256");
    EXPECT_EQ(Part(1)->text(), "25") << "256 is no octet";

    EmptyPart(1);
    // The first three keys fill part 1 with 192. The fourth replaces the 0 of part 2, with the
    // caret behind it. QTest sends each key to the widget named here even after the focus has
    // moved, so only the last key of such a string may be one that runs on.
    QTest::keyClicks(Part(1), "1921");
    EXPECT_EQ(Part(1)->text(), "192");
    EXPECT_EQ(Part(2)->text(), "1");
    EXPECT_EQ(Focused(), Part(2));
    EXPECT_EQ(Part(2)->cursorPosition(), 1);

    // Letters, per cent signs and apostrophes are no part of an octet.
    EmptyPart(3);
    QTest::keyClicks(Part(3), "a%'7");
    EXPECT_EQ(Part(3)->text(), "7");

    // "." moves on, and in the last part does nothing.
    QTest::keyClick(Part(3), Qt::Key_Period);
    EXPECT_EQ(Focused(), Part(4));
    QTest::keyClick(Part(4), Qt::Key_Period);
    EXPECT_EQ(Focused(), Part(4));
    EXPECT_EQ(Part(4)->text(), "0");
}

TEST_F(IPEditTest, ArrowsBackspaceAndDeleteMoveAndEditLikeOneField)
{
    edit->SetText(QStringLiteral("192.168.1.10"));
    Part(2)->setFocus();
    // The arrows cross into a neighbour only from the edge these checks put the caret at: Left
    // from position 0, Right from behind the last character, which is position 3 in "192".
    Part(2)->setCursorPosition(0);
    QTest::keyClick(Part(2), Qt::Key_Left);
    EXPECT_EQ(Focused(), Part(1));
    Part(1)->setCursorPosition(3);
    QTest::keyClick(Part(1), Qt::Key_Right);
    EXPECT_EQ(Focused(), Part(2));
    Part(1)->setFocus();
    Part(1)->setCursorPosition(0);
    QTest::keyClick(Part(1), Qt::Key_Left);
    EXPECT_EQ(Focused(), Part(1)) << "nothing before the first part";

    // Delete removes the character after the caret and leaves the caret where it was.
    Part(1)->setCursorPosition(0);
    QTest::keyClick(Part(1), Qt::Key_Delete);
    EXPECT_EQ(Part(1)->text(), "92");
    EXPECT_EQ(Part(1)->cursorPosition(), 0);

    // Backspace in an empty part puts the placeholder back and goes to the previous part; in part 1 it does
    // nothing special.
    EmptyPart(3);
    QTest::keyClick(Part(3), Qt::Key_Backspace);
    EXPECT_EQ(Part(3)->text(), "0");
    EXPECT_EQ(Focused(), Part(2));
    EmptyPart(1);
    QTest::keyClick(Part(1), Qt::Key_Backspace);
    EXPECT_EQ(Part(1)->text(), "");
    EXPECT_EQ(Focused(), Part(1));
    // Leaving an empty part fills in the placeholder.
    Part(2)->setFocus();
    EXPECT_EQ(Part(1)->text(), "0");
}

TEST_F(IPEditTest, TypingIPv6UpperCasesPadsOnLeavingAndRunsOn)
{
    edit->SetIPVersion(avIPv6);
    EXPECT_EQ(edit->PartCount(), 8);
    EXPECT_EQ(edit->GetText(), "0000:0000:0000:0000:0000:0000:0000:0000");
    EmptyPart(1);
    QTest::keyClicks(Part(1), "fe8");
    EXPECT_EQ(Part(1)->text(), "FE8");
    // The 0 is the fourth digit and fills the part to FE80, so the "a" that follows opens part 2.
    QTest::keyClicks(Part(1), "0a");
    EXPECT_EQ(Part(1)->text(), "FE80");
    EXPECT_EQ(Part(2)->text(), "A") << "a hex letter also runs on in IPv6";
    EXPECT_EQ(Focused(), Part(2));
    QTest::keyClicks(Part(2), "g");
    EXPECT_EQ(Part(2)->text(), "A");
    // Padding waits until the part is left: A stays A while it is being typed and becomes 000A
    // once part 3 takes the focus.
    Part(3)->setFocus();
    EXPECT_EQ(Part(2)->text(), "000A");
    EmptyPart(8);
    QTest::keyClicks(Part(8), "1");
    // Part 8 has to lose the focus before the text is read, or its "1" would not yet be padded to
    // 0001.
    Part(1)->setFocus();
    EXPECT_EQ(edit->GetText(), "FE80:000A:0000:0000:0000:0000:0000:0001");
}

TEST_F(IPEditTest, SetTextFillsThePartsItHas)
{
    // Each case starts from a known address, so a part the new text does not set shows its old
    // value. "10.0.0" has no fourth part and leaves the 4. Leading zeros go, and 010 is read as
    // decimal 10. Parts beyond the fourth are dropped. In "300.1.x.2" the 300 and the x are
    // refused one by one, so parts 1 and 3 keep their 5 while the others are set.
    const struct {
        const char* before;
        const char* text;
        const char* after;
    } kCases[] = {
        {"1.2.3.4", "10.0.0", "10.0.0.4"},
        {"0.0.0.0", "192.168.001.010", "192.168.1.10"},
        {"0.0.0.0", "10.1.2.3.4.5", "10.1.2.3"},
        {"5.5.5.5", "300.1.x.2", "5.1.5.2"},
    };
    for (const auto& c : kCases) {
        edit->SetText(QString::fromLatin1(c.before));
        edit->SetText(QString::fromLatin1(c.text));
        EXPECT_EQ(edit->GetText(), QString::fromLatin1(c.after)) << c.text;
    }
    int changes = 0;
    QObject::connect(edit, &TIPEdit::Change, [&] { ++changes; });
    edit->SetText(QStringLiteral("10.1.1.1"));
    EXPECT_EQ(changes, 3) << "one change for each part that changed";

    edit->SetIPVersion(avIPv6);
    edit->SetText(QStringLiteral("2001:db8::1"));
    EXPECT_EQ(edit->GetText(), "2001:0DB8:0000:0000:0000:0000:0000:0001");
    // Unlike IPv4, where a bad part is skipped and the rest is set, an IPv6 text that cannot be
    // read throws and leaves the whole address as it was.
    EXPECT_THROW(edit->SetText(QStringLiteral("2001:::zz")), std::exception);
    EXPECT_EQ(edit->GetText(), "2001:0DB8:0000:0000:0000:0000:0000:0001");
}

TEST_F(IPEditTest, EachVersionKeepsItsOwnText)
{
    edit->SetText(QStringLiteral("10.1.2.3"));
    edit->SetIPVersion(avIPv6);
    EXPECT_EQ(edit->GetText(), "0000:0000:0000:0000:0000:0000:0000:0000");
    // The parts are reused for the other version, and a switch must not leave them without the
    // check on their input.
    EXPECT_FALSE(Part(1)->validator() == nullptr);
    edit->SetText(QStringLiteral("::5"));
    edit->SetIPVersion(avNone); // stored as IPv4
    EXPECT_EQ(edit->IPVersion(), avIPv4);
    EXPECT_EQ(edit->GetText(), "10.1.2.3");
    EXPECT_FALSE(Part(5)->isVisible());
    edit->SetIPVersion(avIPv6);
    EXPECT_EQ(edit->GetText(), "0000:0000:0000:0000:0000:0000:0000:0005");
    EXPECT_TRUE(Part(8)->isVisible());
}

TEST_F(IPEditTest, PastingIntoAPartGoesThroughTheSameCheckAsTyping)
{
    QClipboard* clipboard = QApplication::clipboard();
    // A paste is taken whole or not at all: a refused one leaves the part empty rather than
    // holding the piece that would have fitted. "ab" would be good hex digits, but the field is in
    // IPv4 here.
    const struct {
        const char* clip;
        const char* part;
    } kCases[] = {
        {"25", "25"},    // an octet
        {"300", ""},     // too large
        {"1.2.3.4", ""}, // a whole address does not fit one part
        {"ab", ""},      // no digits
        {"0x1", ""},
    };
    for (const auto& c : kCases) {
        EmptyPart(2);
        clipboard->setText(QString::fromLatin1(c.clip));
        QTest::keyClick(Part(2), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(Part(2)->text(), QString::fromLatin1(c.part)) << "keyboard paste of " << c.clip;
        // Emptied again, so the result of the keyboard paste cannot pass for that of the menu.
        EmptyPart(2);
        Part(2)->Popup()->Action(TIPPopup::piPaste)->trigger();
        EXPECT_EQ(Part(2)->text(), QString::fromLatin1(c.part)) << "menu paste of " << c.clip;
    }
    edit->SetIPVersion(avIPv6);
    EmptyPart(1);
    clipboard->setText(QStringLiteral("db8"));
    QTest::keyClick(Part(1), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Part(1)->text(), "DB8");
    EmptyPart(1);
    // Five hex digits are one too many for a part. Pasting neither cuts them to 1234 nor runs on
    // into the next part, as typing would.
    clipboard->setText(QStringLiteral("12345"));
    QTest::keyClick(Part(1), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Part(1)->text(), "");
}

TEST_F(IPEditTest, WholeAddressesCopyAndPasteOnlyWithinTheirVersion)
{
    QClipboard* clipboard = QApplication::clipboard();
    edit->SetText(QStringLiteral("172.16.0.1"));
    Part(3)->setFocus();
    QTest::keyClick(Part(3), Qt::Key_C, Qt::AltModifier);
    EXPECT_EQ(clipboard->text(), "172.16.0.1");

    // Blanks around a copied address are ignored.
    clipboard->setText(QStringLiteral("  10.20.30.40 "));
    QTest::keyClick(Part(1), Qt::Key_V, Qt::AltModifier);
    EXPECT_EQ(edit->GetText(), "10.20.30.40");
    clipboard->setText(QStringLiteral("2001:db8::1"));
    edit->PasteIPAddress();
    EXPECT_EQ(edit->GetText(), "10.20.30.40") << "an IPv6 text does not go into an IPv4 control";
    clipboard->setText(QStringLiteral("not an address"));
    Part(1)->Popup()->Action(TIPPopup::piPasteIPAddress)->trigger();
    EXPECT_EQ(edit->GetText(), "10.20.30.40");

    edit->SetIPVersion(avIPv6);
    clipboard->setText(QStringLiteral("2001:db8::1"));
    Part(1)->Popup()->Action(TIPPopup::piPasteIPAddress)->trigger();
    EXPECT_EQ(edit->GetText(), "2001:0DB8:0000:0000:0000:0000:0000:0001");
    // The clipboard still holds the short form pasted above, so finding the full form in it proves
    // that the copy took place.
    Part(1)->Popup()->Action(TIPPopup::piCopyIPAddress)->trigger();
    EXPECT_EQ(clipboard->text(), "2001:0DB8:0000:0000:0000:0000:0000:0001");
}

TEST_F(IPEditTest, ThePartMenuEnablesWhatTheSituationAllows)
{
    QApplication::clipboard()->setText(QStringLiteral("1"));
    EmptyPart(1);
    TIPPopup* menu = Part(1)->Popup();
    // The enabled states are those of the moment DoPopup ran, so it is called again after each
    // change of the situation. With part 1 empty there is no whole address to copy and nothing to
    // select, while the "1" on the clipboard can be pasted.
    menu->DoPopup();
    EXPECT_FALSE(menu->Action(TIPPopup::piCopyIPAddress)->isEnabled());
    EXPECT_FALSE(menu->Action(TIPPopup::piSelectAll)->isEnabled());
    EXPECT_FALSE(menu->Action(TIPPopup::piCopy)->isEnabled());
    EXPECT_TRUE(menu->Action(TIPPopup::piPaste)->isEnabled());

    Part(1)->setText(QStringLiteral("12"));
    // With text selected, Copy is enabled, so it is the read-only state alone that turns Cut off
    // below. Whatever would change the address is disabled, and copying it stays possible.
    Part(1)->selectAll();
    edit->SetReadOnly(true);
    menu->DoPopup();
    EXPECT_TRUE(menu->Action(TIPPopup::piCopy)->isEnabled());
    EXPECT_FALSE(menu->Action(TIPPopup::piCut)->isEnabled());
    EXPECT_FALSE(menu->Action(TIPPopup::piPaste)->isEnabled());
    EXPECT_FALSE(menu->Action(TIPPopup::piPasteIPAddress)->isEnabled());
    EXPECT_TRUE(menu->Action(TIPPopup::piCopyIPAddress)->isEnabled());
    EXPECT_EQ(menu->Action(TIPPopup::piPasteIPAddress)->text(), "Paste &IP Address");
}

TEST_F(IPEditTest, TabbingInStartsInTheFirstPartAndEnterAndExitCountTheWholeControl)
{
    auto* before = new QLineEdit(&window);
    window.layout()->addWidget(before);
    before->show();
    QWidget::setTabOrder(before, edit);
    before->setFocus();
    int enters = 0, exits = 0;
    QObject::connect(edit, &TIPEdit::Enter, [&] { ++enters; });
    QObject::connect(edit, &TIPEdit::Exit, [&] { ++exits; });
    // The focus is given to the control as a whole, which hands it on to its first part. Enter
    // fires once for that, and Exit only when the focus goes to a widget outside the control.
    edit->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(Focused(), Part(1));
    Part(2)->setFocus();
    Part(3)->setFocus();
    EXPECT_EQ(enters, 1) << "moving between parts stays inside";
    EXPECT_EQ(exits, 0);
    before->setFocus();
    EXPECT_EQ(exits, 1);
}

TEST_F(IPEditTest, MaskLabelAndWidths)
{
    edit->SetCIDRMask(24);
    EXPECT_FALSE(edit->MaskLabel()->isVisible());
    edit->SetShowMask(true);
    EXPECT_TRUE(edit->MaskLabel()->isVisible());
    EXPECT_EQ(edit->MaskLabel()->text(), "/24");
    EXPECT_GT(edit->MaskLabel()->x(), Part(4)->geometry().right());

    // The fixed widths hold where the font lets the parts fit; a wider font makes the control grow to fit.
    TIPEdit loose;
    loose.SetAutoResize(true);
    EXPECT_EQ(loose.width(), 140);
    loose.SetIPVersion(avIPv6);
    EXPECT_GE(loose.width(), 270);
    EXPECT_GE(loose.Part(8)->geometry().right(), loose.Part(7)->geometry().right());
    EXPECT_LE(loose.Part(8)->geometry().right(), loose.width());
    TIPEdit narrow;
    // 40 pixels are too few for four parts of three digits. The width is measured after the mask
    // is set, and it must have room for "000" four times over.
    narrow.resize(40, 21);
    QApplication::processEvents();
    narrow.SetCIDRMask(8);
    EXPECT_GE(narrow.width(), 4 * narrow.fontMetrics().horizontalAdvance("000")) << "grows to fit its parts";

    edit->SetIPVersion(avIPv6);
    edit->SetText(QStringLiteral("2001:db8:1:2:3:4:5:6"));
    window.resize(460, 80);
    // The layout passes the window's new size on to the parts only when events are processed, so
    // both the picture and the widths below depend on this call.
    QApplication::processEvents();
    EXPECT_TRUE(test::SaveScreenshot(window, QStringLiteral("ipedit-v6.png")));
    for (int i = 1; i <= 8; ++i)
        EXPECT_GE(Part(i)->width(), Part(i)->fontMetrics().horizontalAdvance(Part(i)->text())) << i;
}

} // namespace
