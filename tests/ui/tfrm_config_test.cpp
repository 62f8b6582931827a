// The setup dialog on its own: its controls, the keyboard, and what a show fills in.
#include "operator_steps.h"
#include "ui/tfrm_config.h"

#include <QGroupBox>
#include <QLabel>
#include <QStyle>

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh dialog whose parent is a plain widget, plus a SetupValues record that the
// dialog reads through a callback. A test can therefore change `values` between two shows and
// expect the next show to pick up the change.
struct ConfigFixture : testing::Test {
    ConfigFixture()
    {
        // The lambda captures this rather than a copy of values, so every call returns the record
        // as it stands at that moment, including edits made after construction.
        dialog.SetValuesSource([this] { return values; });
    }

    // Tab and Alt mnemonics reach only the active window, so tests that press keys show and
    // activate the dialog first; the assertion stops the test if activation never comes.
    void ShowActive()
    {
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }

    QWidget owner;
    // Declared after owner, so the parent exists before the dialog is built, and the dialog is
    // destroyed before its parent.
    TFrmConfig dialog{&owner};
    // The port is held as text, not as a number, in the order the dialog's boxes are filled.
    SetupValues values{"Welcome", "8888", "pw", "smtp.example.org", "alarm", "ops@example.org"};
};

TEST_F(ConfigFixture, ControlsCarryTheirNamesCaptionsAndBuddies)
{
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Home Server Setup"));
    EXPECT_TRUE(dialog.isHidden());
    // A null caption skips the label text check, and a zero width skips the box width check.
    struct Row {
        const char *label;
        const char *caption;
        const char *box;
        const char *group;
        int width;              // 0: any
    };
    // Captions keep their ampersand, since the letter after it is the Alt mnemonic the next test
    // presses. "Welcom" is the caption exactly as the dialog shows it.
    const Row rows[] = {
        {"Label1", "&Welcom Message", "txtWelcom", "GroupBox1", 234},
        {"Label2", "&Port", "TxtPort", "GroupBox1", 53},
        {"Label3", "Pass&word", "txtPassword", "GroupBox1", 121},
        {"Label4", nullptr, "txtSMTP", "GroupBox2", 0},
        {"Label5", nullptr, "txtMailKeyword", "GroupBox2", 0},
        {"Label6", nullptr, "TxtMailto", "GroupBox2", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.box);
        auto *label = dialog.findChild<QLabel *>(QLatin1String(row.label));
        auto *box = dialog.findChild<QLineEdit *>(QLatin1String(row.box));
        ASSERT_TRUE(label && box);
        if (row.caption) {
            EXPECT_EQ(label->text(), QLatin1String(row.caption));
        }
        EXPECT_EQ(label->buddy(), box);
        // The box's direct parent must be the named group box, with no container in between.
        EXPECT_EQ(box->parentWidget()->objectName(), QLatin1String(row.group));
        if (row.width) {
            EXPECT_EQ(box->width(), row.width);
        }
    }
    EXPECT_EQ(dialog.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->title(),
              QStringLiteral("Server &Configuration"));
    EXPECT_EQ(dialog.OkButton()->objectName(), QStringLiteral("BitBtn1"));
    EXPECT_EQ(dialog.OkButton()->text(), QStringLiteral("OK"));
    EXPECT_TRUE(dialog.OkButton()->isDefault());
    EXPECT_EQ(dialog.CancelButton()->objectName(), QStringLiteral("BitBtn2"));
    EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dialog.txtPassword()->echoMode(), QLineEdit::Password);
    // Password echo mode alone does not fix which glyph masks the text, so the style hint for this
    // very box must give '*'.
    EXPECT_EQ(dialog.txtPassword()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                       nullptr, dialog.txtPassword()),
              int('*'));
}

TEST_F(ConfigFixture, OpensAtItsPlaceResizableWithFocusMovingInTabOrderAndByMnemonics)
{
    ShowActive();
    // The dialog keeps a fixed position rather than being centred.
    EXPECT_EQ(dialog.pos(), QPoint(293, 161));
    // Unequal minimum and maximum sizes show the dialog can be resized; a fixed-size dialog would
    // have them equal.
    EXPECT_NE(dialog.minimumSize(), dialog.maximumSize());

    EXPECT_EQ(QApplication::focusWidget(), dialog.txtWelcom());
    QStringList order;
    // Eight Tab presses for eight controls. The press from BitBtn2 is not recorded, so whether the
    // order wraps back to the first box is not checked.
    for (int i = 0; i < 8; ++i) {
        order << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(order, QStringList({QStringLiteral("txtWelcom"), QStringLiteral("TxtPort"),
                                  QStringLiteral("txtPassword"), QStringLiteral("txtSMTP"),
                                  QStringLiteral("txtMailKeyword"), QStringLiteral("TxtMailto"),
                                  QStringLiteral("BitBtn1"), QStringLiteral("BitBtn2")}));

    const struct {
        Qt::Key key;
        QLineEdit *box;
    } mnemonics[] = {
        {Qt::Key_P, dialog.TxtPort()},
        {Qt::Key_S, dialog.txtSMTP()},
        {Qt::Key_K, dialog.txtMailKeyword()},
        {Qt::Key_T, dialog.TxtMailto()},
    };
    // Each letter belongs to one caption only, so a single Alt press lands on that label's buddy
    // whatever had focus before.
    for (const auto &mnemonic : mnemonics) {
        QTest::keyClick(QApplication::focusWidget(), mnemonic.key, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), mnemonic.box) << mnemonic.box->objectName().toStdString();
    }
    // "&Welcom Message" and "Pass&word" share W: it moves between their two boxes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::AltModifier);
    // A letter shared by two captions makes Qt cycle between them. The order is not fixed, so the
    // two focus targets are compared as a set.
    QWidget *first = QApplication::focusWidget();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::AltModifier);
    QWidget *second = QApplication::focusWidget();
    EXPECT_EQ(QSet<QWidget *>({first, second}),
              QSet<QWidget *>({dialog.txtWelcom(), dialog.txtPassword()}));
}

TEST_F(ConfigFixture, EveryShowRefillsTheBoxesAndValuesGivesBackWhatStands)
{
    values.Welcome = "Caf\xe9";         // texts are 8-bit
    ShowActive();
    // The byte 0xE9 in the 8-bit value appears in the box as the character U+00E9.
    EXPECT_EQ(dialog.txtWelcom()->text(), QStringLiteral("Caf\u00e9"));
    EXPECT_EQ(dialog.txtPassword()->text(), QStringLiteral("pw"));
    // Values() returns box text untrimmed, so the leading space typed here comes back unchanged.
    TypeInto(dialog.TxtPort(), QStringLiteral(" 9000"));
    TypeInto(dialog.txtMailKeyword(), QString());
    const SetupValues typed = dialog.Values();
    // The shown character turns back into the same single byte it was shown from.
    EXPECT_EQ(typed.Welcome, QByteArray("Caf\xe9"));
    EXPECT_EQ(typed.Port, QByteArray(" 9000"));
    EXPECT_EQ(typed.MailKeyword, QByteArray());
    // A box left untouched keeps what the show filled in.
    EXPECT_EQ(typed.MailTo, QByteArray("ops@example.org"));

    // Hiding and reshowing drops typed edits, because every show refills the boxes from the
    // source. Port and keyword return to the fixture's values, and MailTo takes the value changed
    // while the dialog was hidden.
    dialog.hide();
    values.MailTo = "other@example.org";
    ShowActive();
    const SetupValues shown = dialog.Values();
    EXPECT_EQ(shown.Port, QByteArray("8888"));
    EXPECT_EQ(shown.MailKeyword, QByteArray("alarm"));
    EXPECT_EQ(shown.MailTo, QByteArray("other@example.org"));
}

} // namespace
