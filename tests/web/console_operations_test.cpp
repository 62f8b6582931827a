// What a signed-in page asks of the server: its state, a line for the controller and the
// controller's answer, the port commands and the setup, each as the window or a client
// would get it done.
#include "errno_text.h"
#include "port_blocker.h"
#include "pty_pair.h"
#include "serial/serial_link.h"
#include "web_console_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// Builds on WebConsoleTest's running core and web server, with every request carrying the token
// signed in during SetUp. m_controller is a pseudo-terminal whose slave end the serial link opens
// as COM1, while the test reads and writes the master end in the controller's place.
class ConsoleOperations : public WebConsoleTest
{
protected:
    void SetUp() override
    {
        WebConsoleTest::SetUp();
        // A failed pty allocation stops the test before any request is sent.
        ASSERT_TRUE(m_controller.IsValid());
        m_token = SignedIn();
    }

    // COM1 is the controller's pty; COM2 leads nowhere.
    void Scan()
    {
        m_core.Serial()->SetDevices({m_controller.SlavePath(), QStringLiteral("/nonexistent/2")});
        m_core.ScanPorts();
        // The scan opens the first device that works, so an open port here means COM1, the pty.
        ASSERT_TRUE(m_core.Serial()->IsPortOpen());
    }

    QJsonObject Get(const QByteArray &path)
    {
        const Answer answer = Request("GET", path, {}, m_token);
        EXPECT_EQ(answer.status, 200) << path.constData();
        // A body that is not JSON yields an empty object, so later field checks fail instead of
        // crashing.
        return QJsonDocument::fromJson(answer.body).object();
    }

    Answer Post(const QByteArray &path, const QByteArray &form) { return Request("POST", path, form, m_token); }

    static QByteArray Field(const char *name, const QByteArray &value)
    {
        // The value is read as Latin-1, so each byte is sent as its own escape: 0xE9 goes out as
        // %E9, and CR or LF arrive at the server as raw bytes.
        return QByteArray(name) + '=' + QUrl::toPercentEncoding(QString::fromLatin1(value));
    }

    static QString Text(const Answer &answer, const char *key)
    {
        // A missing key gives an empty string.
        return QJsonDocument::fromJson(answer.body).object().value(QLatin1String(key)).toString();
    }

    PtyPair m_controller;
    QByteArray m_token;
};

TEST_F(ConsoleOperations, StatusShowsTheListenerThePortEachClientAndTheBroker)
{
    EXPECT_EQ(Request("GET", "/status").status, 403) << "not signed in";
    QJsonObject status = Get("/status");
    EXPECT_EQ(status.value(QLatin1String("version")).toString(), QStringLiteral(HA_VERSION));
    EXPECT_EQ(status.value(QLatin1String("port")).toString(), QString::fromLatin1(m_core.ListenerPortText()));
    EXPECT_EQ(status.value(QLatin1String("listening")).toString(),
              QStringLiteral("Listening on 127.0.0.1:%1, clear text").arg(m_port));
    EXPECT_EQ(status.value(QLatin1String("serial")).toObject(),
              (QJsonObject{{QStringLiteral("state"), QStringLiteral("closed")}, {QStringLiteral("port"), QStringLiteral("COM1")}}));
    EXPECT_EQ(status.value(QLatin1String("mqtt")).toString(), QStringLiteral("off"));
    EXPECT_TRUE(status.value(QLatin1String("clients")).toArray().isEmpty());
    // The default of -1 makes a missing field fail the check.
    EXPECT_GE(status.value(QLatin1String("uptimeSeconds")).toInteger(-1), 0);

    auto in = LogIn(m_port);
    auto waiting = Connect();
    // Two clients: the one from LogIn has signed in, the other still waits at the password prompt.
    ASSERT_TRUE(WaitFor([&] { return ClientCount() == 2; }));
    Scan();
    status = Get("/status");
    const QJsonArray clients = status.value(QLatin1String("clients")).toArray();
    ASSERT_EQ(clients.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject client = clients[i].toObject();
        EXPECT_EQ(client.value(QLatin1String("address")).toString(), QStringLiteral("127.0.0.1"));
        // Clients are listed in connection order, so only the first, signed-in one reports
        // loggedIn.
        EXPECT_EQ(client.value(QLatin1String("loggedIn")).toBool(), i == 0);
        EXPECT_GE(client.value(QLatin1String("connectedSeconds")).toInteger(-1), 0);
    }
    EXPECT_EQ(status.value(QLatin1String("serial")).toObject().value(QLatin1String("state")).toString(),
              QStringLiteral("open"));

    // Closing the master ends the device under an open port. Status then reports "lost", which is
    // kept apart from "closed", the state of a port never opened.
    m_controller.CloseMaster();
    EXPECT_TRUE(WaitFor([&] {
        return Get("/status").value(QLatin1String("serial")).toObject().value(QLatin1String("state")).toString()
            == QLatin1String("lost");
    }));
}

TEST_F(ConsoleOperations, ALineReachesTheControllerAndItsAnswerComesBackLive)
{
    Scan();
    // The socket is opened before the controller writes, so its frames include the answer.
    const auto socket = OpenSocket(m_token, m_origin);
    ASSERT_FALSE(socket->ended);
    auto first = LogIn(m_port);

    ASSERT_EQ(Post("/controller", Field("line", "A1 ON \xe9")).status, 200);
    // The line reaches the pty byte for byte, followed by "\n\r": 6 bytes of "A1 ON ", 1 byte 0xE9
    // and 2 line-end bytes make 9.
    EXPECT_EQ(m_controller.ReadExactly(9), "A1 ON \xe9\n\r");
    EXPECT_TRUE(WaitLogged("Received from web console : 'A1 ON \xe9'"));

    ASSERT_TRUE(m_controller.WriteAll("A1 IS ON\r\n"));
    // CR and LF arrive escaped inside an rx frame.
    const QString rx = QStringLiteral(R"({"text":"A1 IS ON\r\n","type":"rx"})");
    EXPECT_TRUE(WaitFor([&] { return socket->frames.join(QString()).contains(QStringLiteral("A1 IS ON")); }));
    EXPECT_TRUE(socket->frames.contains(rx)) << socket->frames.join(QLatin1Char('\n')).toStdString();
    // The same controller bytes also go to the telnet client that signed in earlier.
    EXPECT_TRUE(first->WaitReceived(kLoggedIn + "A1 IS ON\r\n")) << "the first client still gets it";

    const struct {
        QByteArray form;
        int status;
        const char *why;
    } refused[] = {
        {"", 400, "no line"},
        {Field("line", "a\rb"), 400, "a CR"},
        {Field("line", "a\nb"), 400, "an LF"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(Post("/controller", c.form).status, c.status) << c.why;
    // A valid token with a foreign Origin is still refused.
    EXPECT_EQ(Request("POST", "/controller", Field("line", "x"), m_token, "http://evil.example").status, 403);
    EXPECT_EQ(Request("POST", "/controller", Field("line", "x")).status, 403) << "not signed in";
    // Empty output proves that none of the refused posts wrote to the pty.
    EXPECT_TRUE(m_controller.ReadAvailable().isEmpty()) << "nothing refused reached the controller";

    m_core.Serial()->ClosePort();
    const Answer closed = Post("/controller", Field("line", "A1 OFF"));
    EXPECT_EQ(closed.status, 409);
    EXPECT_EQ(Text(closed, "error"), QStringLiteral("The serial port is closed"));
}

TEST_F(ConsoleOperations, PortCommandsGetAClientsRepliesAndLogThem)
{
    // Devices are set but not scanned, so the commands start from a closed port.
    m_core.Serial()->SetDevices({m_controller.SlavePath(), QStringLiteral("/nonexistent/2")});
    // com2 is refused while com1 is open and fails once closed, because its path doesn't exist. A
    // second close answers "Close Port" with nothing open, and the final com1 leaves the port
    // open.
    const struct {
        const char *command;
        const char *reply;
    } steps[] = {
        {"com1", "Port Open on Com1"}, {"com2", "Close port first"}, {"close", "Close Port"},
        {"com2", "Unable to open port"}, {"close", "Close Port"},    {"com1", "Port Open on Com1"},
    };
    for (const auto &step : steps) {
        // Cleared each step, so the two log lines of one command are compared alone.
        m_log.clear();
        const Answer answer = Post("/port", Field("command", step.command));
        EXPECT_EQ(answer.status, 200) << step.command;
        EXPECT_EQ(Text(answer, "reply"), QLatin1String(step.reply)) << step.command;
        EXPECT_EQ(m_log, (QList<QByteArray>{"Received from web console : '" + QByteArray(step.command) + "'",
                                            step.reply}));
    }
    EXPECT_TRUE(m_core.Serial()->IsPortOpen());
    // Only com1, com2 and close are taken here. Words a telnet client may send, and uppercase
    // COM1, get 400 and reach no device.
    for (const char *word : {"exit", "help", "com?", "COM1", "A1 ON"})
        EXPECT_EQ(Post("/port", Field("command", word)).status, 400) << word;
    EXPECT_TRUE(m_controller.ReadAvailable().isEmpty());
}

TEST_F(ConsoleOperations, SetupAppliesAsTheDialogDoes)
{
    QJsonObject setup = Get("/setup");
    EXPECT_EQ(setup.value(QLatin1String("welcome")).toString(), QString::fromLatin1(kWelcome));
    EXPECT_EQ(setup.value(QLatin1String("port")).toString(), QString::fromLatin1(m_core.ListenerPortText()));
    // The password is never sent back, only accepted.
    EXPECT_FALSE(setup.contains(QLatin1String("password"))) << "the password never leaves the server";

    auto first = LogIn(m_port);
    const quint16 moved = FreePort();
    // The six fields, the password given as the page sends it (UTF-8, percent-encoded), one
    // other field replaced by `changed` ("name=value", encoded) when given.
    const auto form = [](const QByteArray &port, const QByteArray &password, const QByteArray &changed = {}) {
        QList<QByteArray> fields = {Field("welcome", " New welcome "), Field("port", port),
                                    "password=" + password.toPercentEncoding(), Field("smtpServer", " smtp.example "),
                                    Field("mailKeyword", "key"), Field("mailTo", "me@example")};
        for (QByteArray &field : fields) {
            // The prefix keeps its '=', so "mailTo=" cannot match "mailKeyword=" and only the
            // field of that exact name is replaced.
            if (!changed.isEmpty() && field.startsWith(changed.left(changed.indexOf('=') + 1)))
                field = changed;
        }
        return fields.join('&');
    };
    // The typed port keeps a leading space. The listener uses the trimmed number, but the notice
    // to the old client repeats the text as typed.
    const QByteArray typed = " " + QByteArray::number(moved);
    // An empty password field keeps the stored password.
    const Answer applied = Post("/setup", form(typed, ""));
    ASSERT_EQ(applied.status, 200) << applied.body.constData();
    EXPECT_EQ(Text(applied, "port"), QString::number(moved));
    // The client on the old port is told of the move and then disconnected.
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_EQ(first->Received(), kLoggedIn + "Server Change port to " + typed);
    EXPECT_EQ(m_core.Settings().Welcome, "New welcome");
    EXPECT_EQ(m_core.Settings().SmtpServer, "smtp.example");
    EXPECT_EQ(m_core.Settings().MailTo, "me@example");
    EXPECT_EQ(m_core.Settings().Password, kPassword) << "left empty: kept";
    LoopbackClient next(moved);
    EXPECT_TRUE(next.WaitReceived("New welcome" + kPasswordPrompt));
    EXPECT_EQ(Request("GET", "/session", {}, m_token).status, 200) << "the same password: still signed in";

    // With fields missing the whole post is refused, and not even the welcome given is applied.
    EXPECT_EQ(Post("/setup", Field("welcome", "only")).status, 400) << "a field missing";
    EXPECT_EQ(m_core.Settings().Welcome, "New welcome");

    const quint16 taken = FreePort();
    // The blocker holds the port, so the listener's bind fails with address in use.
    PortBlocker blocker(taken);
    // `next` is signed in first, so the refused setup has a signed-in client that must survive.
    next.Send(kPassword + "\r\n");
    ASSERT_TRUE(next.WaitReceived("New welcome" + kPasswordPrompt + kConnectedBanner)) << next.Received().constData();
    // The welcome also changes here, to show that a refused setup applies no field at all.
    const Answer refused = Post("/setup", form(QByteArray::number(taken), "", Field("welcome", "Not taken")));
    EXPECT_EQ(refused.status, 409);
    // Only the prefix and the closing dot are compared, since the error's wording comes from the
    // system.
    EXPECT_TRUE(IsErrnoText(Text(refused, "error").toStdString(), "bind: error #98: ", "."));
    // Unlike the dialog's, nothing of it was applied: its client stays, the old port listens,
    // and no setting changed that the save at stop would write.
    EXPECT_EQ(m_core.Settings().Port, QByteArray::number(moved));
    EXPECT_EQ(m_core.Settings().Welcome, "New welcome");
    next.Send("com?\r\n");
    EXPECT_TRUE(next.WaitReceived("New welcome" + kPasswordPrompt + kConnectedBanner + "Current Port1\n\r"))
        << next.Received().constData();
    LoopbackClient still(moved);
    EXPECT_TRUE(still.WaitReceived("New welcome" + kPasswordPrompt)) << still.Received().constData();

    // A line end or a NUL, which no save could write, in any of the six.
    for (const QByteArray &changed : {QByteArray("password=a%0Db"), QByteArray("welcome=a%0Ab"),
                                      QByteArray("mailTo=%00"), QByteArray("port=1%0D%0A")})
        EXPECT_EQ(Post("/setup", form(QByteArray::number(moved), "", changed)).status, 400) << changed.constData();
    EXPECT_EQ(m_core.Settings().Welcome, "New welcome");
    EXPECT_EQ(m_core.Settings().Password, kPassword);
    // What no login could match (a phone keyboard's blank at the end), and what the file
    // cannot hold: refused, not taken and lost at the save.
    for (const QByteArray &changed : {QByteArray("password=newsecret+"), QByteArray("password=+++"),
                                      "welcome=" + QByteArray(1024, 'w'), "password=" + QByteArray(1024, 'p')})
        EXPECT_EQ(Post("/setup", form(QByteArray::number(moved), "", changed)).status, 400) << changed.left(20).constData();
    EXPECT_EQ(m_core.Settings().Welcome, "New welcome");
    EXPECT_EQ(m_core.Settings().Password, kPassword);

    // The password as typed in UTF-8, as the sign-in sends it.
    EXPECT_EQ(Post("/setup", form(QByteArray::number(moved), "p\xc3\xa4ssword")).status, 200);
    EXPECT_EQ(m_core.Settings().Password, "p\xc3\xa4ssword");
    EXPECT_EQ(Request("GET", "/session", {}, m_token).status, 403) << "a new password ends the session";
    // Signing in again works with the new password, percent-encoded as the page sends it.
    EXPECT_EQ(SignIn("p%C3%A4ssword").status, 204);
}

} // namespace
