// The first run's choice of a password: the rules of --set-password, said in the window.
#include "ui/choose_password_dlg.h"
#include "operator_steps.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The choice window's widgets, each null when no child of that name and type is found.
struct ChoiceParts {
    QLineEdit *password;
    QLineEdit *again;
    QLabel *problem;
    QAbstractButton *ok;
    QAbstractButton *cancel;
};

// Without the button box, both buttons come back null, which the first test's assertion catches.
ChoiceParts FindChoiceParts(QWidget *window)
{
    auto *buttons = window->findChild<QDialogButtonBox *>(QStringLiteral("Buttons"));
    return {window->findChild<QLineEdit *>(QStringLiteral("NewPassword")),
            window->findChild<QLineEdit *>(QStringLiteral("SamePassword")),
            window->findChild<QLabel *>(QStringLiteral("ProblemLabel")),
            buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr,
            buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr};
}

bool IsChoice(QWidget *window)
{
    return window->objectName() == QLatin1String("ChoosePasswordForm");
}

// Only compared with the intro label's text here.
const QString kIniPath = QStringLiteral("/home/someone/.config/ha-server/Config.INI");

// One window takes every refused row in turn; each must leave it open with its own problem text,
// and then a good password ends it with Enter.
TEST(ChoosePassword, RefusesWhatSetPasswordRefusesInTheWindowAndTakesTheRest)
{
    // 1024 characters, one more than the 1023 the refusal text allows.
    const QString tooLong(1024, QLatin1Char('x'));
    const struct {
        QString password;
        QString again;
        const char *problem;
    } refused[] = {
        {QString(), QString(), "The password is empty."},
        {QStringLiteral("house key"), QStringLiteral("house kex"), "The two passwords differ."},
        {QStringLiteral("house key"), QString(), "The two passwords differ."},
        // The stored form of a character past 127 does not come back as it went in.
        {QStringLiteral("caf\u00e9"), QStringLiteral("caf\u00e9"),
         "A password may hold only ASCII characters (codes 0 to 127), at most 1023 of them."},
        {QStringLiteral("\u20ac"), QStringLiteral("\u20ac"),
         "A password may hold only ASCII characters (codes 0 to 127), at most 1023 of them."},
        {tooLong, tooLong,
         "A password may hold only ASCII characters (codes 0 to 127), at most 1023 of them."},
        // A login's answer loses its blanks at the ends: such a password could never be typed.
        {QStringLiteral("house key "), QStringLiteral("house key "),
         "The password begins or ends with a blank or a control character, which a login never matches."},
        {QStringLiteral("   "), QStringLiteral("   "),
         "The password begins or ends with a blank or a control character, which a login never matches."},
    };
    ModalDriver driver;
    driver.Expect(QStringLiteral("choice"), IsChoice, [&](QWidget *window) {
        const ChoiceParts parts = FindChoiceParts(window);
        // A failed assertion only leaves this step with the window open; the driver then times
        // out, rejects the window and reports it, so the test fails instead of hanging.
        ASSERT_TRUE(parts.password && parts.again && parts.problem && parts.ok && parts.cancel);
        EXPECT_TRUE(window->isModal());
        EXPECT_TRUE(window->findChild<QLabel *>(QStringLiteral("IntroLabel"))->text().contains(kIniPath))
            << "the operator learns where the password goes";
        EXPECT_EQ(parts.password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(parts.again->echoMode(), QLineEdit::Password);
        EXPECT_EQ(window->focusWidget(), parts.password);
        for (const auto &r : refused) {
            // The trace names the expected problem and up to 12 characters of the password, so a
            // failure shows which row it came from.
            SCOPED_TRACE(r.problem + (" " + r.password.left(12).toStdString()));
            // Set, not typed: the test's keyboard has no keys beyond ASCII.
            parts.password->setText(r.password);
            parts.again->setText(r.again);
            // Each row is submitted through the OK button, as the operator would.
            QTest::mouseClick(parts.ok, Qt::LeftButton);
            EXPECT_TRUE(window->isVisible()) << "a refused password leaves the window open";
            EXPECT_EQ(parts.problem->text(), QString::fromUtf8(r.problem));
        }
        // Taken as typed, blanks inside and punctuation included; Enter is OK.
        TypeInto(parts.password, QStringLiteral("~house key 42!"));
        TypeInto(parts.again, QStringLiteral("~house key 42!"));
        QTest::keyClick(parts.again, Qt::Key_Return);
    });
    std::optional<QByteArray> chosen;
    // An empty list means the one step was played and no window was left open.
    EXPECT_EQ(driver.Run([&] { chosen = ChooseServerPassword(kIniPath); }), QStringList());
    EXPECT_EQ(chosen, std::optional<QByteArray>("~house key 42!"));
}

TEST(ChoosePassword, CancelEscapeAndTheCloseBoxChooseNothing)
{
    // A fresh driver for each way out; both fields hold the same acceptable text, so only the way
    // out decides the result.
    for (const Finish how : {Finish::CancelButton, Finish::Escape, Finish::CloseBox}) {
        SCOPED_TRACE(FinishName(how));
        ModalDriver driver;
        driver.Expect(QStringLiteral("choice"), IsChoice, [how](QWidget *window) {
            const ChoiceParts parts = FindChoiceParts(window);
            TypeInto(parts.password, QStringLiteral("house key"));
            TypeInto(parts.again, QStringLiteral("house key"));
            FinishWindow(window, parts.again, parts.ok, parts.cancel, how);
        });
        // Preset to a value, so the check sees that ChooseServerPassword itself returned nullopt,
        // not that it never ran.
        std::optional<QByteArray> chosen = "not run";
        EXPECT_EQ(driver.Run([&] { chosen = ChooseServerPassword(kIniPath); }), QStringList());
        EXPECT_EQ(chosen, std::nullopt);
    }
}

} // namespace
