// The password prompt on its own: its window, and how each run ends.
#include "ui/password_dlg.h"
#include "case_name.h"
#include "operator_steps.h"
#include "screen_centre.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStyle>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Each test gets a prompt owned by a plain widget, with the password "secret"; the handler counts
// wrong attempts in `wrong` and checks that the prompt is still shown while it runs.
struct PromptFixture : testing::Test {
    PromptFixture()
    {
        prompt.FormCaption = QStringLiteral("Please enter your password");
        prompt.Password = "secret";
        prompt.OnWrongPassword = [this](TPasswordDlg *sender) {
            ++wrong;
            // The prompt waits for the handler, and is still open during it.
            EXPECT_TRUE(sender->Form() && sender->Form()->isVisible());
        };
    }

    QWidget owner;
    // Declared after owner, so owner is built before the prompt that takes it and destroyed after
    // it.
    TPasswordDlg prompt{&owner};
    int wrong = 0;
};

TEST_F(PromptFixture, WindowIsCentredFixedMaskedAndOkFollowsTheField)
{
    ModalDriver driver;
    driver.Expect(QStringLiteral("prompt"), IsPrompt, [](QWidget *window) {
        auto *dialog = static_cast<QDialog *>(window);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Please enter your password"));
        // 250 x 180 is the outer size; the frame takes 8 x 27 of it, as for the main window.
        EXPECT_EQ(dialog->size(), QSize(242, 153));
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        // The outer 250 x 180 rectangle at the window's position must be centred on the primary
        // screen.
        EXPECT_TRUE(IsCentredOn(QRect(dialog->pos(), QSize(250, 180)),
                                QGuiApplication::primaryScreen()->geometry()));
        EXPECT_TRUE(dialog->isModal());

        const PromptParts parts = FindPromptParts(dialog);
        ASSERT_TRUE(parts.edit && parts.ok && parts.cancel);
        EXPECT_EQ(parts.ok->text(), QStringLiteral("Ok"));
        EXPECT_EQ(parts.cancel->text(), QStringLiteral("Cancel"));
        auto *label = dialog->findChild<QLabel *>(QStringLiteral("PasswordLabel"));
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), QStringLiteral("Password"));
        EXPECT_EQ(parts.edit->echoMode(), QLineEdit::Password);
        // The mask character comes from the style hint and must be '*'.
        EXPECT_EQ(parts.edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                 parts.edit),
                  int('*'));

        // Ok is enabled only while the field holds text: one character enables it, and Backspace
        // disables it again.
        EXPECT_FALSE(parts.ok->isEnabled());
        QTest::keyClicks(parts.edit, QStringLiteral("s"));
        EXPECT_TRUE(parts.ok->isEnabled());
        QTest::keyClick(parts.edit, Qt::Key_Backspace);
        EXPECT_FALSE(parts.ok->isEnabled());
        QTest::mouseClick(parts.cancel, Qt::LeftButton);
    });
    // Preset to true, so the check sees Execute's false rather than the initial value.
    bool result = true;
    EXPECT_EQ(driver.Run([&] { result = prompt.Execute(); }), QStringList());
    EXPECT_FALSE(result);
    // Once Execute returns, the prompt holds no form.
    EXPECT_EQ(prompt.Form(), nullptr);
}

struct Attempt {
    const char *text;
    Finish how;
};

// One table row: the password to set, the attempts typed in order, an optional last step that
// leaves, and the expected result and count of wrong attempts.
struct PromptRun {
    const char *name;
    QByteArray password;
    std::vector<Attempt> attempts;
    std::optional<Finish> cancelledBy;    // a last step that leaves the prompt, if any
    bool result;
    int wrong;
};

// Names the row in googletest's output instead of printing its fields.
void PrintTo(const PromptRun &run, std::ostream *out) { *out << run.name; }

class PromptRuns : public PromptFixture, public testing::WithParamInterface<PromptRun>
{
};

TEST_P(PromptRuns, EndAsExpected)
{
    const PromptRun &run = GetParam();
    prompt.Password = run.password;
    ModalDriver driver;
    // Each attempt is a step of its own, so the prompt must come back empty, focused and with Ok
    // disabled before each next attempt.
    for (const Attempt &attempt : run.attempts)
        ExpectPrompt(driver, QString::fromLatin1(attempt.text), attempt.how);
    if (run.cancelledBy) {
        // Typed first, so a cancel that tested the entry would show.
        driver.Expect(QStringLiteral("cancel"), IsPrompt, [how = *run.cancelledBy](QWidget *window) {
            const PromptParts parts = FindPromptParts(window);
            QTest::keyClicks(parts.edit, QStringLiteral("secret"));
            FinishWindow(window, parts.edit, parts.ok, parts.cancel, how);
        });
    }
    // Starts from the opposite of the expected result, so a result left unchanged cannot pass.
    bool result = !run.result;
    EXPECT_EQ(driver.Run([&] { result = prompt.Execute(); }), QStringList());
    EXPECT_EQ(result, run.result);
    EXPECT_EQ(wrong, run.wrong);
}

// In RightAtThirdAttempt, "Secret" and "secret " are both wrong, so case and a trailing blank
// count, giving 2 wrong. ThreeWrongClose shows the third wrong entry ends the run with false. The
// empty rows show Enter tests an empty entry even while Ok is disabled.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptRuns,
    testing::Values(
        PromptRun{"RightByOk", "secret", {{"secret", Finish::OkButton}}, {}, true, 0},
        PromptRun{"RightByEnter", "secret", {{"secret", Finish::Enter}}, {}, true, 0},
        PromptRun{"RightAtThirdAttempt", "secret",
                  {{"Secret", Finish::Enter}, {"secret ", Finish::OkButton}, {"secret", Finish::Enter}},
                  {}, true, 2},
        PromptRun{"ThreeWrongClose", "secret",
                  {{"SECRET", Finish::Enter}, {" secret", Finish::OkButton}, {"x", Finish::Enter}},
                  {}, false, 3},
        PromptRun{"EmptyEntryIsTestedOnEnter", "secret",
                  {{"", Finish::Enter}, {"", Finish::Enter}, {"", Finish::Enter}}, {}, false, 3},
        PromptRun{"BlanksOfThePasswordMustBeTyped", " pw ", {{"pw", Finish::Enter}, {" pw ", Finish::Enter}},
                  {}, true, 1},
        PromptRun{"EmptyPasswordOpensOnEnter", "", {{"", Finish::Enter}}, {}, true, 0},
        PromptRun{"EmptyPasswordRefusesText", "", {{"x", Finish::Enter}, {"", Finish::Enter}}, {}, true, 1},
        PromptRun{"Cancel", "secret", {}, Finish::CancelButton, false, 0},
        PromptRun{"Escape", "secret", {}, Finish::Escape, false, 0},
        PromptRun{"CloseBox", "secret", {}, Finish::CloseBox, false, 0},
        PromptRun{"CancelAfterAWrongEntry", "secret", {{"nope", Finish::Enter}}, Finish::CancelButton,
                  false, 1}),
    CaseName());

// Two runs of three wrong attempts each, 6 calls of the handler in all; a run that started with
// fewer attempts would leave a step unplayed.
TEST_F(PromptFixture, EachRunStartsWithAllAttempts)
{
    for (int run = 0; run < 2; ++run) {
        ModalDriver driver;
        ExpectPrompt(driver, QStringLiteral("a"), Finish::Enter);
        ExpectPrompt(driver, QStringLiteral("b"), Finish::Enter);
        ExpectPrompt(driver, QStringLiteral("c"), Finish::Enter);
        bool result = true;
        EXPECT_EQ(driver.Run([&] { result = prompt.Execute(); }), QStringList()) << "run " << run;
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(wrong, 6);
}

TEST_F(PromptFixture, ErrorOfTheWrongPasswordHandlerEndsTheRunAndLeavesExecute)
{
    // A handler that throws at the first wrong entry.
    prompt.OnWrongPassword = [](TPasswordDlg *) { throw std::runtime_error("handler failed"); };
    ModalDriver driver;
    ExpectPrompt(driver, QStringLiteral("wrong"), Finish::Enter);
    QStringList problems;
    // The exception passes out of Execute and through Run, so problems is never assigned; Run's
    // polling timer is a local and goes away in the unwinding. Then the prompt must hold no form
    // and no modal window may be left.
    EXPECT_THROW(problems = driver.Run([&] { prompt.Execute(); }), std::runtime_error);
    EXPECT_EQ(prompt.Form(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
