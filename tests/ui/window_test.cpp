/*
 * Drives the main server window through its first show, caption, placement, log, close-time save
 * and help box, over a Config.INI written into a temporary folder. SetUp writes the file, and
 * MakeForm builds the form over it and binds the core to loopback. BoxCloser answers the message
 * boxes the form raises and records what they said. The port scan runs during the first show, but
 * the listener starts later from the event loop, so tests wait with WaitFor instead of checking
 * right after show().
 */
#include "qt_printers.h"
#include "serial/serial_link.h"
#include "core/server_core.h"
#include "screen_centre.h"
#include "sessions/tcp_server.h"
#include "ui/tcp_srv_form.h"
#include "wait_for.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Closes every message box that opens while it lives and keeps "title|text" of each. It
// polls from a timer, so it also reaches boxes that open inside other nested loops.
class BoxCloser
{
public:
    BoxCloser()
    {
        // Only message boxes are answered; other modal widgets are left open.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                shown.append(box->windowTitle() + QLatin1Char('|') + box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        // Polling every 5 ms keeps working inside the nested loop of a box's exec(). This is how
        // boxes raised during show() or close() get answered.
        m_timer.start(5);
    }

    QStringList shown;

private:
    QTimer m_timer;
};

// A window over a Config.INI in a fresh folder whose serial ports all lead nowhere.
class Window : public testing::Test
{
protected:
    void SetUp() override
    {
        // PORT=0 is what the caption shows. The three COM entries name paths that don't exist, so
        // the scan on show logs "Unable to open port".
        WriteIni("[SERVER]\r\nPORT=0\r\n[SERIAL]\r\nCOM1=/nonexistent/a\r\nCOM2=/nonexistent/b\r\n"
                 "COM3=/nonexistent/c\r\n");
    }

    void WriteIni(const QByteArray &bytes)
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString IniPath() const { return m_dir.filePath(QStringLiteral("Config.INI")); }

    std::unique_ptr<TTcpSrvForm> MakeForm()
    {
        auto form = std::make_unique<TTcpSrvForm>(IniPath(), "Default8");
        // Set before the first show, since the listener is started only after it.
        form->Core()->SetListenAddress("127.0.0.1");
        form->CreateSetupDialog();
        return form;
    }

    static QStringList LogLines(const TTcpSrvForm &form)
    {
        return form.DisplayMemo()->toPlainText().split(QLatin1Char('\n'));
    }

    // The title of the program's boxes: its file name up to the first dot, capitalised.
    static QString Title() { return QStringLiteral("Ui_tests"); }

    QTemporaryDir m_dir;
};

TEST_F(Window, StartsInItsFixedOrderOnTheFirstShowOnly)
{
    auto form = MakeForm();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Home Automation Server"));
    EXPECT_EQ(form->DisplayMemo()->toPlainText(), QStringLiteral("DisplayMemo"));
    EXPECT_EQ(form->Core()->Settings().Port, "0");
    EXPECT_FALSE(form->Core()->Server()->IsListening());

    form->show();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Home Automation: 0"));
    // Only the scan result has been logged at this point; "Waiting for client..." follows once the
    // listener starts.
    EXPECT_EQ(LogLines(*form), QStringList{QStringLiteral("Unable to open port")})
        << "the scan runs during the show; the listener only afterwards, from the event loop";
    EXPECT_FALSE(form->Core()->Server()->IsListening());
    ASSERT_TRUE(WaitFor([&] { return form->Core()->Server()->IsListening(); }));
    EXPECT_EQ(LogLines(*form),
              (QStringList{QStringLiteral("Unable to open port"), QStringLiteral("Waiting for client...")}));

    form->hide();
    form->show();
    QApplication::processEvents();
    // Hiding and showing again leaves the log at its two lines.
    EXPECT_EQ(LogLines(*form).size(), 2) << "a later show neither clears nor starts anything";
}

TEST_F(Window, CaptionKeepsTheLoadedPortTextAsItIs)
{
    WriteIni("[SERVER]\r\nPORT=\r\n[SERIAL]\r\nCOM1=/nonexistent/a\r\nCOM2=/nonexistent/b\r\n"
             "COM3=/nonexistent/c\r\n");
    auto form = MakeForm();
    BoxCloser closer;
    form->show();
    // An empty PORT value stays empty in the caption rather than being replaced by a default.
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Home Automation: "));
    ASSERT_TRUE(WaitFor([&] { return !closer.shown.isEmpty(); }));
    // A failed start raises a box titled after the program, which carries the listen error.
    EXPECT_EQ(closer.shown, QStringList{Title() + QStringLiteral("|listen: port not assigned.")});
    EXPECT_EQ(LogLines(*form), QStringList{QStringLiteral("Unable to open port")})
        << "no \"Waiting for client...\" after a failed start";
}

TEST_F(Window, IsCentredByTheDesignedOuterSize)
{
    auto form = MakeForm();
    // Centring uses the designed outer size of 317x279, not the frame Qt measures.
    EXPECT_TRUE(IsCentredOn(QRect(form->pos(), QSize(317, 279)), QGuiApplication::primaryScreen()->geometry()));
    EXPECT_EQ(form->SetupButton()->text(), QStringLiteral("Setup"));
    EXPECT_EQ(form->SetupButton()->toolTip(), QStringLiteral("Setup"));
    EXPECT_EQ(form->HelpButton()->text(), QStringLiteral("&Help"));
    // The icon the desktop entry names, not the platform's generic one.
    const QImage icon = form->windowIcon().pixmap(64, 64).toImage();
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon, QIcon(QStringLiteral(":/ha-server.png")).pixmap(64, 64).toImage());
}

TEST_F(Window, LogKeepsAtMost201Lines)
{
    auto form = MakeForm();
    form->show();
    // Two startup lines: the scan failure and "Waiting for client...".
    ASSERT_TRUE(WaitFor([&] { return form->LogLineCount() == 2; }));
    for (int i = 3; i <= 200; ++i)
        form->AppendLog("entry " + QByteArray::number(i));
    EXPECT_EQ(form->LogLineCount(), 200);
    form->AppendLog("entry 201");
    EXPECT_EQ(form->LogLineCount(), 201) << "exactly 200 does not trigger the cut";
    form->AppendLog("");
    // With 201 lines standing, this append drops the oldest 50 lines and adds one empty line,
    // giving 201 - 50 + 1 = 152. The dropped lines are the two startup lines and entries 3 to 50,
    // so entry 51 leads and entry 201 sits at index 150.
    EXPECT_EQ(form->LogLineCount(), 152);
    const QStringList lines = LogLines(*form);
    EXPECT_EQ(lines.first(), QStringLiteral("entry 51"));
    EXPECT_EQ(lines.at(150), QStringLiteral("entry 201"));
    EXPECT_EQ(lines.last(), QString()) << "an empty text adds an empty line";
    form->AppendLog("two\nparts");
    // Text containing a newline adds two lines at once: 152 + 2 = 154.
    EXPECT_EQ(form->LogLineCount(), 154);
}

TEST_F(Window, AFailedSaveKeepsTheWindowOpen)
{
    auto form = MakeForm();
    form->show();
    // A read-only file makes the save run at close fail.
    ASSERT_TRUE(QFile::setPermissions(IniPath(), QFile::ReadOwner));
    BoxCloser closer;
    // The failed save turns the close down, so close() returns false and the window stays visible.
    EXPECT_FALSE(form->close());
    EXPECT_EQ(closer.shown, QStringList{Title() + QStringLiteral("|Unable to write to ") + IniPath()
                                        + QLatin1Char('.')});
    EXPECT_TRUE(form->isVisible());

    ASSERT_TRUE(QFile::setPermissions(IniPath(), QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_TRUE(form->close());
    QFile file(IniPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Once writable again, the save writes CRLF lines with WELCOME right after PORT, filled with a
    // value the setup file never gave.
    EXPECT_TRUE(file.readAll().startsWith("[SERVER]\r\nPORT=0\r\nWELCOME=HA V0.9\r\nPWD="));
}

TEST_F(Window, HelpShowsTheAboutBox)
{
    auto form = MakeForm();
    form->show();
    BoxCloser closer;
    form->HelpButton()->click();
    ASSERT_EQ(closer.shown.size(), 1);
    // Help raises one box titled "Information" whose text opens with the program's name line.
    EXPECT_TRUE(closer.shown.first().startsWith(QStringLiteral("Information|HA Server\n")));
}

} // namespace
