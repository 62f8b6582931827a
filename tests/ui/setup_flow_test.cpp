// The Setup button's whole flow on the real main window, driven through its windows with
// clicks and keys, with the server listening on loopback and real clients on the wire.
#include "case_name.h"
#include "errno_text.h"
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "operator_steps.h"
#include "core/server_core.h"
#include "ui/setup_flow.h"
#include "sessions/tcp_server.h"
#include "ui/tcp_srv_form.h"
#include "wait_for.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The password the operator types at the prompt: the server's, as clients type it.
const QString kTypedPassword = QString::fromLatin1(kPassword);

// A loopback port nothing listens on, as the system hands them out.
quint16 FreePort()
{
    // Asks the system for a port and hands back its number. Nothing listens on it afterwards, so
    // another test can bind it only by chance, and SetUp asserts the result is nonzero.
    return FreeLoopbackPort();
}

// The port's decimal text as bytes, for example 8080 gives "8080". This is the form in which ports
// appear in the INI, in the listener's port text and in the caption.
QByteArray Text(quint16 port) { return QByteArray::number(port); }

// What the operator and the clients can tell of the server's settings and listener.
struct Observed {
    // The six settings as the server core holds them. The defaulted == below compares every field,
    // so one EXPECT_EQ against a copy of an earlier snapshot checks that nothing else moved.
    QByteArray Welcome, Port, Password, SmtpServer, MailKeyword, MailTo;
    // The listener's port text, kept apart from the configured Port. The tests show they can
    // differ, for example after Settings().Port is set to "7" with no restart.
    QByteArray PortText;
    bool Listening;
    quint16 LocalPort;
    // The main window's title, read back from the widget.
    QString Caption;
    bool operator==(const Observed &) const = default;
};

// Used by googletest to print an Observed when an EXPECT_EQ on two snapshots fails, so the message
// names each field instead of dumping raw bytes.
void PrintTo(const Observed &o, std::ostream *out)
{
    *out << "{Welcome=";
    PrintTo(o.Welcome, out);
    *out << " Port=";
    PrintTo(o.Port, out);
    *out << " Password=";
    PrintTo(o.Password, out);
    *out << " Smtp=";
    PrintTo(o.SmtpServer, out);
    *out << " Keyword=";
    PrintTo(o.MailKeyword, out);
    *out << " MailTo=";
    PrintTo(o.MailTo, out);
    *out << " PortText=";
    PrintTo(o.PortText, out);
    *out << (o.Listening ? " listening on " : " not listening, ") << o.LocalPort << " Caption=\""
         << o.Caption.toStdString() << "\"}";
}

// Takes a snapshot of the settings, the listener and the window title.
Observed Observe(ServerCore &core, const QWidget &mainWindow)
{
    const ServerSettings &s = core.Settings();
    const TcpServer &listener = *core.Server();
    // The brace list fills the fields in declaration order. Reordering Observed's members without
    // reordering these values would mismatch fields of the same type.
    return {s.Welcome,          s.Port,           s.Password,   s.SmtpServer,
            s.MailKeyword,      s.MailTo,         listener.PortText(), listener.IsListening(),
            listener.LocalPort(), mainWindow.windowTitle()};
}

// The main window as the program makes it, on a Config.INI of its own, listening on
// loopback at a port the system handed out.
class SetupFlowTest : public testing::Test
{
protected:
    // Writes a Config.INI whose serial ports all name a path in the temporary folder that is never
    // created. It then builds the main window with the server's password and waits until it
    // listens on loopback at the handed-out port.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_port = FreePort();
        ASSERT_NE(m_port, 0);
        const QByteArray noDevice = m_dir.filePath(QStringLiteral("no-device")).toLocal8Bit();
        QFile ini(IniPath());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // The INI uses CRLF line ends, and the port written is the one FreePort returned. The
        // listener, the caption check and LogIn all rely on that value.
        ini.write("[SERVER]\r\nWELCOME=" + kWelcome + "\r\nPORT=" + Text(m_port) + "\r\n"
                  "[SMTP]\r\nSERVER=smtp.example.org\r\nMAILTO=ops@example.org\r\nKEYWORD=alarm\r\n"
                  "[SERIAL]\r\nCOM1=" + noDevice + "\r\nCOM2=" + noDevice + "\r\nCOM3=" + noDevice + "\r\n");
        ini.close();
        // Kept so tests can assert that cancelled or unchanged setups leave the file byte for byte
        // as written.
        m_iniBefore = ReadIni();

        m_form = std::make_unique<TTcpSrvForm>(IniPath(), kPassword);
        Core().SetListenAddress("127.0.0.1");
        m_form->CreateSetupDialog();
        // Collects every log line the core appends, with the window as the connection's context
        // object.
        QObject::connect(&Core(), &ServerCore::LogAppended, m_form.get(),
                         [this](const QByteArray &text) { m_log << text; });
        m_form->show();
        ASSERT_TRUE(WaitFor([this] { return Listener().IsListening(); }));
        // The title at start has a blank after the colon. Caption() below builds the form the
        // tests expect after a setup OK, which has none.
        ASSERT_EQ(m_form->windowTitle(), QStringLiteral("Home Automation: %1").arg(m_port));
        // Drops whatever startup logged, so tests count only lines caused by their own clicks.
        m_log.clear();
    }

    QString IniPath() const { return m_dir.filePath(QStringLiteral("Config.INI")); }
    QByteArray ReadIni() const
    {
        QFile ini(IniPath());
        // An open failure yields a marker text that differs from any written file, so a later
        // comparison with m_iniBefore fails visibly.
        return ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray("(unreadable)");
    }

    ServerCore &Core() { return *m_form->Core(); }
    TcpServer &Listener() { return *Core().Server(); }
    Observed Now() { return Observe(Core(), *m_form); }
    QString Caption(const QByteArray &portText) const
    {
        // For example, port text "0123" gives "Home Automation:0123". This is the exact text, not
        // the parsed number.
        return QStringLiteral("Home Automation:") + QString::fromLatin1(portText);
    }

    // One click on Setup, the operator played by `driver`; what went wrong with the script.
    QStringList ClickSetup(ModalDriver &driver)
    {
        // The driver plays each expected window as it appears. An empty returned list means every
        // expectation was met.
        return driver.Run([this] { QTest::mouseClick(m_form->SetupButton(), Qt::LeftButton); });
    }

    // Lets whatever the click queued (a close, a send) run out: a new connection's welcome
    // arrives only after the events queued before it have been handled.
    void Settle()
    {
        ASSERT_TRUE(Listener().IsListening());
        LoopbackClient probe(Listener().LocalPort());
        // A fresh client's welcome plus password prompt arriving shows the events queued before it
        // were handled. The listener must already be listening, or the probe could not connect.
        EXPECT_TRUE(probe.WaitReceived(Core().Settings().Welcome + kPasswordPrompt));
    }

    // Types new texts into all six boxes.
    static void EditAll(TFrmConfig &dialog, const QString &port)
    {
        TypeInto(dialog.txtWelcom(), QStringLiteral("Changed"));
        TypeInto(dialog.TxtPort(), port);
        TypeInto(dialog.txtPassword(), QStringLiteral("changed"));
        TypeInto(dialog.txtSMTP(), QStringLiteral("changed.example.org"));
        TypeInto(dialog.txtMailKeyword(), QStringLiteral("changed"));
        TypeInto(dialog.TxtMailto(), QStringLiteral("changed@example.org"));
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QByteArray m_iniBefore;
    std::unique_ptr<TTcpSrvForm> m_form;
    QList<QByteArray> m_log;
};

// Each wrong entry closes the prompt with a box, and three of them end the click. A second click
// starts a fresh count: two more wrong entries are still followed by prompts, and the right one
// opens the dialog.
TEST_F(SetupFlowTest, ThreeWrongPasswordsChangeNothingAndTheNextClickAllowsThreeMore)
{
    const Observed before = Now();
    QList<BoxSeen> boxes;
    ModalDriver driver;
    for (const char *wrong : {"Secret", "secret ", ""}) {
        ExpectPrompt(driver, QLatin1String(wrong), Finish::Enter);
        ExpectBox(driver, &boxes);
    }
    // After the third box no further prompt appears. The driver has nothing left to expect, so any
    // extra window would show up in the returned list.
    EXPECT_EQ(ClickSetup(driver), QStringList());
    EXPECT_EQ(boxes.size(), 3);

    ExpectPrompt(driver, QStringLiteral("wrong"), Finish::OkButton);
    ExpectBox(driver, &boxes);
    ExpectPrompt(driver, QStringLiteral("wrong"), Finish::Enter);
    ExpectBox(driver, &boxes);
    ExpectPrompt(driver, kTypedPassword, Finish::OkButton);
    ExpectConfig(driver, nullptr, Finish::CancelButton);
    EXPECT_EQ(ClickSetup(driver), QStringList());

    ASSERT_EQ(boxes.size(), 5);
    for (const BoxSeen &box : boxes)
        EXPECT_TRUE(IsInvalidPasswordBox(box)) << box.title.toStdString() << ": " << box.text.toStdString();
    // Five rejections and one cancelled dialog leave every setting, the listener, the caption and
    // the log untouched.
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(m_log, QList<QByteArray>());
}

TEST_F(SetupFlowTest, CancelInThePromptOrTheDialogChangesNothing)
{
    // A logged-in client shows whether a cancelled setup sends anything to clients or closes them.
    auto client = LogIn(m_port);
    // A different free port is typed into the dialog. If a cancel applied it, the snapshot
    // comparison and the client checks would catch it.
    const quint16 otherPort = FreePort();
    const Observed before = Now();
    const struct {
        const char *name;
        bool inDialog;
        Finish how;
    } ways[] = {
        {"prompt", false, Finish::CancelButton}, {"prompt", false, Finish::Escape},
        {"prompt", false, Finish::CloseBox},     {"dialog", true, Finish::CancelButton},
        {"dialog", true, Finish::Escape},        {"dialog", true, Finish::CloseBox},
    };
    // Each way gets its own driver and click. The snapshot is compared after every one, so a
    // failure names the way through SCOPED_TRACE.
    for (const auto &way : ways) {
        SCOPED_TRACE(std::string(way.name) + " " + FinishName(way.how));
        ModalDriver driver;
        if (way.inDialog) {
            ExpectPrompt(driver, kTypedPassword, Finish::Enter);
            ExpectConfig(driver, [&](TFrmConfig &dialog) { EditAll(dialog, QString::number(otherPort)); },
                         way.how);
        } else {
            // The prompt receives the right password but is ended without accepting it, by Cancel,
            // Escape or the close box.
            driver.Expect(QStringLiteral("prompt"), IsPrompt, [how = way.how](QWidget *prompt) {
                const PromptParts parts = FindPromptParts(prompt);
                QTest::keyClicks(parts.edit, kTypedPassword);
                FinishWindow(prompt, parts.edit, parts.ok, parts.cancel, how);
            });
        }
        EXPECT_EQ(ClickSetup(driver), QStringList());
        EXPECT_EQ(Now(), before);
    }
    Settle();
    EXPECT_EQ(client->Received(), kLoggedIn);
    EXPECT_FALSE(client->PeerClosed());
    EXPECT_EQ(ReadIni(), m_iniBefore);
}

TEST_F(SetupFlowTest, DialogShowsTheRunningValuesAndOkWithNothingEditedRewritesOnlyTheCaption)
{
    auto client = LogIn(m_port);
    // The box shows the listener's port text, not the configured port; and 8-bit texts.
    Core().Settings().Port = "7";
    // A Latin-1 byte, which the dialog shows as U+00E9.
    Core().Settings().Welcome = "Caf\xe9";
    const Observed before = Now();
    m_log.clear();

    ModalDriver driver;
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    ExpectConfig(driver, [](TFrmConfig &dialog) { EditAll(dialog, QStringLiteral("1")); },
                 Finish::CancelButton);
    EXPECT_EQ(ClickSetup(driver), QStringList());
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    ExpectConfig(driver, [this](TFrmConfig &dialog) {
        // Refilled on this show: nothing of the cancelled edits is left.
        EXPECT_EQ(dialog.txtWelcom()->text(), QStringLiteral("Caf\u00e9"));
        // Also shows that the "1" typed on the cancelled show did not stick.
        EXPECT_EQ(dialog.TxtPort()->text(), QString::number(m_port));
        EXPECT_EQ(dialog.txtPassword()->text(), kTypedPassword);
        EXPECT_EQ(dialog.txtSMTP()->text(), QStringLiteral("smtp.example.org"));
        EXPECT_EQ(dialog.txtMailKeyword()->text(), QStringLiteral("alarm"));
        EXPECT_EQ(dialog.TxtMailto()->text(), QStringLiteral("ops@example.org"));
    }, Finish::Enter);
    EXPECT_EQ(ClickSetup(driver), QStringList());

    // OK with every box as filled leaves Port at "7" and the listener alone. Only the caption is
    // rewritten, from the listener's port text.
    Observed expected = before;
    expected.Caption = Caption(Text(m_port));
    EXPECT_EQ(Now(), expected);
    EXPECT_EQ(m_log, QList<QByteArray>());
    Settle();
    EXPECT_EQ(client->Received(), kLoggedIn);
    EXPECT_FALSE(client->PeerClosed());
    EXPECT_EQ(ReadIni(), m_iniBefore);
}

struct PortCase {
    const char *name;
    // For example " $N  " with port 40000 becomes " 40000  ". The fill below replaces both markers
    // before typing.
    const char *typed;      // $N stands for the listener's port, $M for another free port
    int clients;            // logged in before the click
    bool changed;           // the port texts differ: notice, close, restart
    const char *portText;   // the listener's port text afterwards
    bool onNewPort;         // listening on $M afterwards, else on $N
};

void PrintTo(const PortCase &row, std::ostream *out) { *out << row.name; }

// Runs the same flow for each PortCase row, on a fresh fixture per row.
class PortChange : public SetupFlowTest, public testing::WithParamInterface<PortCase>
{
};

TEST_P(PortChange, MovesTheListenerOnlyWhenTheTrimmedTextDiffers)
{
    const PortCase &row = GetParam();
    const quint16 newPort = FreePort();
    // Takes a copy of the row's text, so the row's own literal is never altered.
    const auto fill = [&](QByteArray text) {
        return text.replace("$N", Text(m_port)).replace("$M", Text(newPort));
    };
    const QByteArray typed = fill(row.typed);
    const QByteArray portText = fill(row.portText);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < row.clients; ++i)
        clients.push_back(LogIn(m_port));
    const Observed before = Now();
    m_log.clear();

    ModalDriver driver;
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    ExpectConfig(driver, [&](TFrmConfig &dialog) { TypeInto(dialog.TxtPort(), QString::fromLatin1(typed)); },
                 Finish::OkButton);
    EXPECT_EQ(ClickSetup(driver), QStringList());

    Observed expected = before;
    if (row.changed)
        expected.Port = portText;
    expected.PortText = portText;
    // Zero padding changes the text but not the number, so the restarted listener stays on $N.
    expected.LocalPort = row.onNewPort ? newPort : m_port;
    expected.Caption = Caption(portText);
    EXPECT_EQ(Now(), expected);

    for (int i = 0; i < row.clients; ++i) {
        SCOPED_TRACE(i);
        LoopbackClient &client = *clients[size_t(i)];
        // The expectations show that only the first client receives the notice and is closed. Any
        // others stay connected across the restart, as the loop further down checks.
        if (i == 0 && row.changed) {
            // The notice arrives whole, then the connection ends normally.
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_FALSE(client.WasReset());
            EXPECT_EQ(client.Received(), kLoggedIn + "Server Change port to " + typed);
        }
    }
    const bool told = row.changed && row.clients > 0;
    const int left = told ? row.clients - 1 : row.clients;
    // One client fewer when a change closed the told client, otherwise all remain.
    EXPECT_TRUE(WaitFor([&] { return Listener().Clients().size() == left; }));
    // Only the disconnection of the client told is logged; a restart logs nothing.
    EXPECT_TRUE(WaitFor([&] { return m_log.size() >= (told ? 1 : 0); }));
    EXPECT_EQ(m_log.size(), told ? 1 : 0);
    for (const QByteArray &line : m_log)
        EXPECT_TRUE(line.startsWith("Client disconnected: ")) << line.toStdString();
    Settle();
    // Starts past the closed client when one was told, so only the remaining clients are checked.
    for (int i = row.clients - left; i < row.clients; ++i) {
        EXPECT_EQ(clients[size_t(i)]->Received(), kLoggedIn) << i;
        EXPECT_FALSE(clients[size_t(i)]->PeerClosed()) << i;
    }
    if (row.onNewPort) {
        // A connection to the old port must fail once the listener has moved.
        EXPECT_FALSE(LoopbackClient(m_port).IsConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortChange,
    testing::Values(PortCase{"BlanksAroundTheSamePort", " $N  ", 1, false, "$N", false},
                    PortCase{"ZeroPaddedSamePortNumber", "0$N", 2, true, "0$N", false},
                    PortCase{"BlankBeforeANewPort", " $M", 1, true, "$M", true},
                    PortCase{"NewPortWithNoClient", "$M", 0, true, "$M", true}),
    CaseName());

TEST_F(SetupFlowTest, PortInUseEndsTheFlowAtTheRestartAndALaterDifferentPortListensAgain)
{
    // Holds a loopback port so the restart's bind on it fails.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const QByteArray taken = Text(holder.serverPort());
    auto client = LogIn(m_port);
    const Observed before = Now();

    QList<BoxSeen> boxes;
    ModalDriver driver;
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    ExpectConfig(driver, [&](TFrmConfig &dialog) {
        EditAll(dialog, QString::fromLatin1(taken));
        TypeInto(dialog.txtWelcom(), QStringLiteral(" New welcome "));
    }, Finish::OkButton);
    // The one box expected is the bind error, after the dialog's OK.
    ExpectBox(driver, &boxes);
    EXPECT_EQ(ClickSetup(driver), QStringList());

    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Ui_tests")) << "the program's name, as the title of its boxes";
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    // IsErrnoText matches the box text against bind's error wording, bounded by this prefix and
    // suffix.
    EXPECT_TRUE(IsErrnoText(boxes[0].text.toStdString(), "bind: error #98: ", "."));
    // According to these expectations, the welcome (trimmed) and the port are stored and the
    // listener stops. The password, mail settings and caption keep their earlier values, even
    // though EditAll typed new ones.
    Observed expected = before;
    expected.Welcome = "New welcome";
    expected.Port = taken;
    expected.PortText = taken;
    expected.Listening = false;
    expected.LocalPort = 0;
    EXPECT_EQ(Now(), expected);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->Received(), kLoggedIn + "Server Change port to " + taken);

    // The failed port again is no change: nothing restarts, and the rest applies.
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    // The dialog refills from the stored port text, which is the taken port.
    ExpectConfig(driver, [&](TFrmConfig &dialog) {
        EXPECT_EQ(dialog.TxtPort()->text(), QString::fromLatin1(taken));
    }, Finish::Enter);
    EXPECT_EQ(ClickSetup(driver), QStringList());
    // The port text equals the stored one, so no restart happens and the flow reaches the caption.
    expected.Caption = Caption(taken);
    EXPECT_EQ(Now(), expected);

    const quint16 freePort = FreePort();
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    ExpectConfig(driver, [&](TFrmConfig &dialog) { TypeInto(dialog.TxtPort(), QString::number(freePort)); },
                 Finish::Enter);
    EXPECT_EQ(ClickSetup(driver), QStringList());
    expected.Port = expected.PortText = Text(freePort);
    expected.Listening = true;
    expected.LocalPort = freePort;
    expected.Caption = Caption(Text(freePort));
    EXPECT_EQ(Now(), expected);
    LoopbackClient next(freePort);
    // The new listener greets clients with the welcome stored by the failed attempt.
    EXPECT_TRUE(next.WaitReceived("New welcome" + kPasswordPrompt));
}

TEST_F(SetupFlowTest, MailSettingsAndWelcomeAreTrimmedThePasswordIsTakenAsTyped)
{
    const Observed before = Now();
    ModalDriver driver;
    ExpectPrompt(driver, kTypedPassword, Finish::Enter);
    // An empty keyword box is stored as an empty keyword, not as the old value.
    ExpectConfig(driver, [](TFrmConfig &dialog) {
        TypeInto(dialog.txtWelcom(), QStringLiteral("  Hello there  "));
        TypeInto(dialog.txtPassword(), QStringLiteral(" pass word "));
        TypeInto(dialog.txtSMTP(), QStringLiteral("  mail.example.org "));
        TypeInto(dialog.txtMailKeyword(), QString());
        TypeInto(dialog.TxtMailto(), QStringLiteral(" ops@example.net  "));
    }, Finish::Enter);
    EXPECT_EQ(ClickSetup(driver), QStringList());

    Observed expected = before;
    expected.Welcome = "Hello there";
    // The blanks around the password are kept, unlike every other field.
    expected.Password = " pass word ";
    expected.SmtpServer = "mail.example.org";
    expected.MailKeyword = "";
    expected.MailTo = "ops@example.net";
    expected.Caption = Caption(Text(m_port));
    EXPECT_EQ(Now(), expected);
    LoopbackClient next(m_port);
    EXPECT_TRUE(next.WaitReceived("Hello there" + kPasswordPrompt));

    // The next prompt wants the new password exactly, blanks included.
    QList<BoxSeen> boxes;
    // The trimmed form is rejected with one box, and the exact form opens the dialog.
    ExpectPrompt(driver, QStringLiteral("pass word"), Finish::Enter);
    ExpectBox(driver, &boxes);
    ExpectPrompt(driver, QStringLiteral(" pass word "), Finish::Enter);
    ExpectConfig(driver, nullptr, Finish::Escape);
    EXPECT_EQ(ClickSetup(driver), QStringList());
    EXPECT_EQ(boxes.size(), 1);
    // Escape in the dialog leaves the values from the first OK unchanged.
    EXPECT_EQ(Now(), expected);
}

TEST_F(SetupFlowTest, AnEmptyPasswordOpensTheDialogOnlyOnEnter)
{
    // Set directly in the settings, so the prompt compares entries against an empty password.
    Core().Settings().Password = "";
    QList<BoxSeen> boxes;
    ModalDriver driver;
    // A non-empty entry is rejected.
    ExpectPrompt(driver, QStringLiteral("x"), Finish::OkButton);
    ExpectBox(driver, &boxes);
    ExpectPrompt(driver, QString(), Finish::Enter);     // Ok stays disabled meanwhile
    // The dialog's password box shows the empty password as empty.
    ExpectConfig(driver, [](TFrmConfig &dialog) { EXPECT_EQ(dialog.txtPassword()->text(), QString()); },
                 Finish::CancelButton);
    EXPECT_EQ(ClickSetup(driver), QStringList());
    EXPECT_EQ(boxes.size(), 1);
}

} // namespace
