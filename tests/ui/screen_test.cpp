// The windows a person can reach, read back from a real X server: every one must show on
// the screen what it renders, with every label's text whole.
#include "modal_driver.h"
#include "operator_steps.h"
#include "screen_check.h"
#include "core/server_core.h"
#include "ui/tcp_srv_form.h"
#include "ui/tfrm_config.h"

#include <QFile>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The main window, shown, over a Config.INI in a fresh folder whose serial ports all
// lead nowhere.
class OnScreen : public testing::Test
{
protected:
    void SetUp() override
    {
        QFile file(m_dir.filePath(QStringLiteral("Config.INI")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[SERVER]\r\nPORT=0\r\n[SERIAL]\r\nCOM1=/nonexistent/a\r\nCOM2=/nonexistent/b\r\n"
                   "COM3=/nonexistent/c\r\n");
        file.close();
        m_form = std::make_unique<TTcpSrvForm>(file.fileName(), "Default8");
        m_form->Core()->SetListenAddress("127.0.0.1");
        m_form->CreateSetupDialog();
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    }

    // A message box with this title, checked on the screen as `name` and closed with OK.
    void ExpectBoxOnScreen(ModalDriver &driver, const QString &title, const QString &name)
    {
        driver.Expect(
            name,
            [title](QWidget *window) {
                auto *box = qobject_cast<QMessageBox *>(window);
                return box && box->windowTitle() == title;
            },
            [name](QWidget *window) {
                EXPECT_TRUE(ScreenShows(window, name));
                EXPECT_TRUE(LabelsFit(window));
                QTest::mouseClick(static_cast<QMessageBox *>(window)->button(QMessageBox::Ok),
                                  Qt::LeftButton);
            });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TTcpSrvForm> m_form;
};

TEST_F(OnScreen, MainWindowWithItsLog)
{
    for (int i = 1; i <= 12; ++i)
        m_form->Core()->AppendLog("Received : 'line " + QByteArray::number(i) + "'");
    m_form->Core()->AppendLog("Received : 'a line long enough to wrap in the log of the main window'");
    EXPECT_TRUE(ScreenShows(m_form.get(), QStringLiteral("main-window")));
    EXPECT_TRUE(LabelsFit(m_form.get()));
}

// Setup as an operator meets it: the prompt, a wrong entry's box, the prompt again, and
// the setup dialog. Each step moves on only once the one before it has been checked.
TEST_F(OnScreen, PasswordPromptInvalidPasswordBoxAndSetupDialog)
{
    int step = 0;
    const auto at = [&step](int wanted, auto isWindow) {
        return [&step, wanted, isWindow](QWidget *window) { return step == wanted && isWindow(window); };
    };
    const auto isBox = [](QWidget *window) { return qobject_cast<QMessageBox *>(window) != nullptr; };
    const auto isDialog = [](QWidget *window) { return qobject_cast<TFrmConfig *>(window) != nullptr; };
    const auto enter = [](QWidget *prompt, const QString &text) {
        const PromptParts parts = FindPromptParts(prompt);
        QTest::keyClicks(parts.edit, text);
        QTest::keyClick(parts.edit, Qt::Key_Return);
    };

    ModalDriver driver;
    driver.Expect(QStringLiteral("password prompt"), at(0, IsPrompt), [&](QWidget *prompt) {
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Please enter your password"));
        EXPECT_TRUE(ScreenShows(prompt, QStringLiteral("password-prompt")));
        EXPECT_TRUE(LabelsFit(prompt));
        step = 1;
        enter(prompt, QStringLiteral("wrong"));
    });
    driver.Expect(QStringLiteral("Invalid Password box"), at(1, isBox), [&](QWidget *window) {
        auto *box = static_cast<QMessageBox *>(window);
        EXPECT_EQ(box->text(), QStringLiteral("Invalid Password"));
        EXPECT_TRUE(ScreenShows(box, QStringLiteral("invalid-password-box")));
        EXPECT_TRUE(LabelsFit(box));
        step = 2;
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    driver.Expect(QStringLiteral("password prompt again"), at(2, IsPrompt), [&](QWidget *prompt) {
        step = 3;
        enter(prompt, QStringLiteral("Default8"));
    });
    driver.Expect(QStringLiteral("setup dialog"), at(3, isDialog), [&](QWidget *window) {
        auto *dialog = static_cast<TFrmConfig *>(window);
        EXPECT_TRUE(ScreenShows(dialog, QStringLiteral("setup-dialog")));
        EXPECT_TRUE(LabelsFit(dialog));
        step = 4;
        QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
    });
    EXPECT_EQ(driver.Run([&] { QTest::mouseClick(m_form->SetupButton(), Qt::LeftButton); }), QStringList());
}

TEST_F(OnScreen, AboutBoxAndErrorBox)
{
    ModalDriver driver;
    ExpectBoxOnScreen(driver, QStringLiteral("Information"), QStringLiteral("about-box"));
    EXPECT_EQ(driver.Run([&] { QTest::mouseClick(m_form->HelpButton(), Qt::LeftButton); }), QStringList());

    ExpectBoxOnScreen(driver, QStringLiteral("Ui_screen_tests"), QStringLiteral("error-box"));
    EXPECT_EQ(driver.Run([&] { m_form->ShowError(QStringLiteral("Unable to write to /var/lib/ha-server/Config.INI")); }),
              QStringList());
}

// The check itself: a window whose screen no longer shows what it renders must fail it.
TEST(ScreenCheck, CatchesAWindowTheScreenDoesNotShow)
{
    QWidget window;
    window.setAutoFillBackground(true);
    window.setPalette(QPalette(Qt::darkBlue));
    window.resize(200, 120);
    window.show();
    ASSERT_TRUE(ScreenShows(&window, QString()));
    // From now on the screen keeps the blue, while the window renders red.
    window.setUpdatesEnabled(false);
    window.setPalette(QPalette(Qt::darkRed));
    EXPECT_FALSE(ScreenShows(&window, QString(), 1000));
}

} // namespace
