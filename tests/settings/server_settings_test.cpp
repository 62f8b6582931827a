#include "settings/password_form.h"
#include "qt_printers.h"
#include "settings/server_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Passwords as Config.INI stores them, every byte moved up by 128, written out so that a
// fault in the shift shows.
const QByteArray kStoredDefault8 = "\xc4\xe5\xe6\xe1\xf5\xec\xf4\xb8";    // "Default8"
const QByteArray kStoredPw = "\xf0\xf7";                                    // "pw"
const QByteArray kStoredBefore = "\xe2\xe5\xe6\xef\xf2\xe5";                // "before"

class SettingsFile : public testing::Test
{
protected:
    QString Path() const { return m_dir.filePath(QStringLiteral("Config.INI")); }

    void WriteFile(const QByteArray &bytes) const
    {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray FileBytes() const
    {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // The error of loading a file of `bytes` without a default password; "accepted" when
    // it loads.
    std::string LoadError(const QByteArray &bytes) const
    {
        WriteFile(bytes);
        ServerSettings settings;
        try {
            LoadSettings(settings, Path(), {});
        } catch (const ESettingsError &error) {
            return error.what();
        }
        return "accepted";
    }

    // The settings as read from the file alone; the files they name are the server's tests.
    ServerSettings Load(const QByteArray &defaultPassword = "Default8") const
    {
        ServerSettings settings;
        ReadSettings(settings, Path(), defaultPassword);
        return settings;
    }

    QTemporaryDir m_dir;
};

TEST_F(SettingsFile, DefaultsWithoutAFileAndTheFileTheFirstSaveCreates)
{
    ServerSettings settings = Load("Default8");
    EXPECT_EQ(settings.IniPath, Path());
    EXPECT_EQ(settings.Welcome, "HA V0.9");
    EXPECT_EQ(settings.Port, "8888");
    EXPECT_EQ(settings.Password, "Default8");
    EXPECT_EQ(settings.SmtpServer, "");
    EXPECT_EQ(settings.MailTo, "");
    EXPECT_EQ(settings.MailKeyword, "");
    EXPECT_EQ(settings.SerialDevices.value(0), QStringLiteral("/dev/ttyS0"));
    EXPECT_FALSE(QFile::exists(Path())) << "loading never creates the file";

    SaveSettings(settings);
    EXPECT_EQ(FileBytes(), "[SERVER]\r\nWELCOME=HA V0.9\r\nPORT=8888\r\nPWD=" + kStoredDefault8
                               + "\r\n[SMTP]\r\nSERVER=\r\nMAILTO=\r\nKEYWORD=\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Config.INI")})
        << "no temporary file left behind";
}

TEST_F(SettingsFile, EmptyValuesTrimmingAndTheUntrimmedPassword)
{
    WriteFile("[SERVER]\r\nWELCOME= \t Hello there \t\x01\r\nPORT=\r\nPWD=\x01" + kStoredPw
              + "\x02\r\n[SMTP]\r\nSERVER=  mail.example  \r\nMAILTO=\r\n");
    const ServerSettings settings = Load();
    EXPECT_EQ(settings.Welcome, "Hello there");
    EXPECT_EQ(settings.Port, "") << "PORT= is empty, not the default";
    EXPECT_EQ(settings.Password, "\x81pw\x82");
    EXPECT_EQ(settings.SmtpServer, "mail.example");
    EXPECT_EQ(settings.MailTo, "");
}

TEST_F(SettingsFile, EmptyPasswordKeyIsAnEmptyPassword)
{
    WriteFile("[SERVER]\nPWD=\n");
    EXPECT_EQ(Load("Default8").Password, "");
    EXPECT_NO_THROW(Load(""));
}

TEST_F(SettingsFile, NoPasswordAnywhereIsAnError)
{
    WriteFile("[SERVER]\nPORT=1\n");
    ServerSettings settings;
    EXPECT_THROW(LoadSettings(settings, Path(), ""), EMissingPassword);
}

TEST_F(SettingsFile, LongWelcomeIsCutAndSavedCut)
{
    WriteFile("[SERVER]\r\nWELCOME=" + QByteArray(2000, 'w') + "\r\n");
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Welcome, QByteArray(1023, 'w'));
    SaveSettings(settings);
    EXPECT_TRUE(FileBytes().startsWith("[SERVER]\r\nWELCOME=" + QByteArray(1023, 'w') + "\r\nPORT="));
}

TEST_F(SettingsFile, SaveKeepsCommentsForeignSectionsAndPermissions)
{
    const QByteArray before = "; house settings\n[SERIAL]\nCOM1=/dev/ttyUSB0\n\n[SERVER]\nPORT=9000\n"
                              "EXTRA=keep me\n\n[OTHER]\nA = b\n";
    WriteFile(before);
    ASSERT_TRUE(QFile::setPermissions(Path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                  | QFile::WriteGroup));
    ServerSettings settings = Load();
    EXPECT_EQ(settings.SerialDevices.value(0), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(settings.SerialDevices.value(1), QStringLiteral("/dev/ttyS1"));
    settings.Port = "9001";
    SaveSettings(settings);
    EXPECT_EQ(FileBytes(), "; house settings\n[SERIAL]\nCOM1=/dev/ttyUSB0\n\n[SERVER]\nPORT=9001\n"
                           "EXTRA=keep me\nWELCOME=HA V0.9\nPWD=" + kStoredDefault8 + "\n\n"
                           "[OTHER]\nA = b\n[SMTP]\nSERVER=\nMAILTO=\nKEYWORD=\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "an existing file keeps its permissions";
}

// The stored password is as good as clear text: a file others could read (as an editor
// makes it) is theirs to read no longer once the server has written it; the owner and the
// group keep what they had.
TEST_F(SettingsFile, TheSaveTakesReadingAwayFromOthers)
{
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {{0644, 0640}, {0664, 0660}, {0606, 0602}, {0604, 0600}, {0640, 0640}};
    for (const auto &c : cases) {
        WriteFile("[SERVER]\nPORT=7000\n");
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), c.before), 0);
        SaveSettings(Load());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after) << std::oct << c.before;
    }
}

TEST_F(SettingsFile, ReadOnlyFileLoadsButRefusesTheSave)
{
    const QByteArray before = "[SERVER]\nPORT=7000\n";
    WriteFile(before);
    ASSERT_TRUE(QFile::setPermissions(Path(), QFile::ReadOwner | QFile::ReadGroup));
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Port, "7000");
    settings.Port = "7001";
    try {
        SaveSettings(settings);
        FAIL() << "the save should fail";
    } catch (const EIniFileException &error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + Path().toStdString());
        EXPECT_EQ(error.SystemError(), EACCES) << "the reason is kept beside the operator's text";
    }
    EXPECT_EQ(FileBytes(), before);
}

TEST_F(SettingsFile, SaveIntoAVanishedFolderFails)
{
    ServerSettings settings = Load();
    settings.IniPath = m_dir.filePath(QStringLiteral("gone/Config.INI"));
    try {
        SaveSettings(settings);
        FAIL() << "the save should fail";
    } catch (const EIniFileException &error) {
        EXPECT_EQ(error.SystemError(), ENOENT);
    }
}

TEST_F(SettingsFile, UnstorableValueEndsTheSaveAtThatKey)
{
    WriteFile("[SERVER]\nWELCOME=old\nPORT=1\n");
    ServerSettings settings = Load();
    settings.Welcome = "new";
    settings.Port = "2\r\n[EVIL]";
    settings.SmtpServer = "never written";
    EXPECT_THROW(SaveSettings(settings), EIniFileException);
    EXPECT_EQ(FileBytes(), "[SERVER]\nWELCOME=new\nPORT=1\n");

    // Asked for all or nothing, the save checks every key before it writes any.
    WriteFile("[SERVER]\nWELCOME=old\nPORT=1\n");
    EXPECT_THROW(SaveSettings(settings, SaveMode::WholeOrNothing), EIniFileException);
    EXPECT_EQ(FileBytes(), "[SERVER]\nWELCOME=old\nPORT=1\n");
}

TEST_F(SettingsFile, APasswordTheFileWouldChangeIsNotSaved)
{
    for (const QByteArray &password : {QByteArray("a\x8a"), QByteArray(1024, 'p'), QByteArray("\xa2x\xa2")}) {
        WriteFile("[SERVER]\nWELCOME=old\nPWD=" + kStoredBefore + "\n");
        ServerSettings settings = Load();
        settings.Welcome = "new";
        settings.Password = password;
        EXPECT_THROW(SaveSettings(settings), EIniFileException) << password.toHex().constData();
        EXPECT_EQ(Load().Password, "before");
        EXPECT_EQ(Load().Welcome, "new") << "the keys before it are written";
    }
}

TEST_F(SettingsFile, EveryAllowedPasswordCharacterRoundTrips)
{
    QByteArray all;
    for (int c = 0; c < 128; ++c)
        all.append(char(c));
    // Every character at both ends too, where quotes and blanks would be at risk.
    const QList<QByteArray> passwords = {all, "\"x\"", "'", " pass ", "\t", QByteArray(1, '\0'), ""};
    for (const QByteArray &password : passwords) {
        SCOPED_TRACE(password.toHex().toStdString());
        ASSERT_TRUE(IsStorablePassword(password));
        ServerSettings settings = Load();
        settings.Password = password;
        SaveSettings(settings);
        EXPECT_EQ(Load().Password, password);
    }
}

// A 7-bit password longer than a value read can be was called storable, and came back cut
// at the next start (found by fuzzing).
TEST_F(SettingsFile, StorablePasswordsAreNoLongerThanAValueRead)
{
    const QByteArray longest(1023, 'p');
    ASSERT_TRUE(IsStorablePassword(longest));
    ServerSettings settings = Load();
    settings.Password = longest;
    SaveSettings(settings);
    EXPECT_EQ(Load().Password, longest);

    EXPECT_FALSE(IsStorablePassword(longest + 'p'));
}

TEST_F(SettingsFile, SaveKilledMidwayLeavesTheOldOrTheNewFile)
{
    ServerSettings oldSettings = Load();
    oldSettings.Welcome = QByteArray(4000, 'o');
    SaveSettings(oldSettings);
    const QByteArray oldBytes = FileBytes();
    ServerSettings newSettings = oldSettings;
    newSettings.Welcome = QByteArray(1000, 'n');
    newSettings.Port = "1234";

    for (int round = 0; round < 300; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                SaveSettings(newSettings);
                SaveSettings(oldSettings);
            }
        }
        ::usleep(useconds_t(100 + round * 137 % 2000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const ServerSettings read = Load();
        const bool isOld = read.Welcome == oldSettings.Welcome.left(1023) && read.Port == "8888";
        const bool isNew = read.Welcome == newSettings.Welcome.left(1023) && read.Port == "1234";
        ASSERT_TRUE(isOld || isNew) << "round " << round;
    }
}

TEST_F(SettingsFile, ASaveIntoAFullDiskLeavesTheOldFileIntact)
{
    ServerSettings settings = Load();
    SaveSettings(settings);
    const QByteArray before = FileBytes();
    settings.Welcome = QByteArray(1000, 'w');

    // A child whose file size limit stands in for a full disk: its writes fail with EFBIG.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            SaveSettings(settings);
        } catch (const EIniFileException &error) {
            const bool reported = std::string(error.what()) == "Unable to write to " + settings.IniPath.toStdString()
                && error.SystemError() == EFBIG;
            ::_exit(reported ? 7 : 1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the save reports the failure";
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Config.INI")})
        << "no temporary file left behind";
}

TEST_F(SettingsFile, LimitsTakeTheirDefaultsAndReadOnlyKeysAreKept)
{
    WriteFile("[SERVER]\nPWD=x\n");
    const ServerLimits none = Load().Limits;
    EXPECT_EQ(none.Failures, 3);
    EXPECT_EQ(none.HoldOffSeconds, 30);
    EXPECT_EQ(none.HoldOffMaxSeconds, 1800);
    EXPECT_EQ(none.PromptPerAddress, 1);
    EXPECT_EQ(none.PromptTotal, 64);
    EXPECT_EQ(none.Exempt, ParsePrefixes({"127.0.0.1", "::1"}));
    EXPECT_EQ(none.LineMax, 1048576);
    EXPECT_EQ(none.QueueMax, 16777216);
    EXPECT_EQ((std::array{none.KeepAliveIdle, none.KeepAliveInterval, none.KeepAliveProbes}), (std::array<qint64, 3>{60, 10, 6}));

    const QByteArray limits = "[LIMITS]\n FAILURES = 5\nHOLD_OFF=2\nHOLD_OFF_MAX=8\nPROMPT_PER_ADDRESS=3\n"
                              "PROMPT_TOTAL=9\nLINE_MAX=2048\nQUEUE_MAX=65536\nEXEMPT= 10.0.0.0/8\t::1 \n";
    WriteFile("[SERVER]\nPWD=x\n" + limits);
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Limits.Failures, 5);
    EXPECT_EQ(settings.Limits.HoldOffSeconds, 2);
    EXPECT_EQ(settings.Limits.HoldOffMaxSeconds, 8);
    EXPECT_EQ(settings.Limits.PromptPerAddress, 3);
    EXPECT_EQ(settings.Limits.PromptTotal, 9);
    EXPECT_EQ(settings.Limits.LineMax, 2048);
    EXPECT_EQ(settings.Limits.QueueMax, 65536);
    EXPECT_EQ(settings.Limits.Exempt, ParsePrefixes({"10.0.0.0/8", "::1"}));
    SaveSettings(settings);
    EXPECT_TRUE(FileBytes().contains(limits)) << "the save leaves [LIMITS] as it was";

    WriteFile("[SERVER]\nPWD=x\n[LIMITS]\nEXEMPT=\n");
    EXPECT_TRUE(Load().Limits.Exempt.empty()) << "an empty list spares nobody";

    WriteFile("[SERVER]\nPWD=x\n[LIMITS]\nKEEPALIVE= 5, 2 ,3\n");
    settings = Load();
    EXPECT_EQ((std::array{settings.Limits.KeepAliveIdle, settings.Limits.KeepAliveInterval, settings.Limits.KeepAliveProbes}),
              (std::array<qint64, 3>{5, 2, 3}));
    WriteFile("[SERVER]\nPWD=x\n[LIMITS]\nKEEPALIVE=0\n");
    EXPECT_EQ(Load().Limits.KeepAliveIdle, 0) << "off";
}

// An editor that saves UTF-8 may put a byte order mark before the first line: the section
// there is read, and the save keeps the mark and writes into that section, not a second one.
TEST_F(SettingsFile, AByteOrderMarkBeforeTheFirstSectionIsNoPartOfIt)
{
    WriteFile("\xEF\xBB\xBF[SERVER]\r\nPORT=7001\r\nPWD=x\r\n");
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Port, "7001");
    EXPECT_TRUE(settings.PasswordStored);
    settings.Port = "7002";
    SaveSettings(settings);
    const QByteArray saved = FileBytes();
    EXPECT_TRUE(saved.startsWith("\xEF\xBB\xBF[SERVER]\r\n")) << saved.constData();
    EXPECT_EQ(saved.count("[SERVER]"), 1);
    EXPECT_TRUE(saved.contains("PORT=7002\r\n"));
}

// The file holds the password and names the files the server loads: one that users other
// than its owner and root may change, or whose folder they may, stops the start, naming it.
TEST_F(SettingsFile, OneThatOthersMayChangeStopsTheStart)
{
    const QString folder = m_dir.path();
    const struct {
        QFile::Permissions file;
        QFile::Permissions folder;
        std::string error;          // empty: accepted
    } cases[] = {
        {QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner,
         "the file may be written by every user (mode 0602)"},
        {QFile::ReadOwner | QFile::WriteOwner, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther,
         "its folder " + folder.toStdString() + " may be written by every user (mode 0703)"},
        {QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther, ""},
    };
    for (const auto &c : cases) {
        WriteFile("[SERVER]\nPWD=x\n");
        ASSERT_TRUE(QFile::setPermissions(Path(), c.file));
        ASSERT_TRUE(QFile::setPermissions(folder, c.folder));
        const std::string error = LoadError("[SERVER]\nPWD=x\n");
        if (c.error.empty())
            EXPECT_EQ(error, "accepted");
        else
            EXPECT_EQ(error, Path().toStdString() + ": " + c.error + ": only its owner and root may change it");
    }
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A folder everybody may write but only owners may delete from (the sticky bit, as /tmp).
    QTemporaryDir shared;
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const QString inShared = shared.filePath(QStringLiteral("Config.INI"));
    ServerSettings settings;
    EXPECT_NO_THROW(LoadSettings(settings, inShared, "Default8"));
}

// A link put in the file's place while the server runs (by whoever may write the folder) is
// not followed by the save: the password never goes into the file it leads to.
TEST_F(SettingsFile, TheSaveNeverWritesThroughALinkThatAppearedSince)
{
    WriteFile("[SERVER]\nPWD=x\n");
    ServerSettings settings;
    LoadSettings(settings, Path(), {});
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("theirs\n");
    file.close();
    ASSERT_TRUE(QFile::remove(Path()));
    ASSERT_TRUE(QFile::link(victim, Path()));
    EXPECT_THROW(SaveSettings(settings), EIniFileException);
    QFile after(victim);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), "theirs\n");
}

TEST_F(SettingsFile, ABadLimitIsAnErrorNamingItsKey)
{
    const struct {
        const char *line;
        const char *named;
    } cases[] = {
        {"FAILURES=three", "FAILURES=three"},
        {"FAILURES=0", "FAILURES=0"},
        {"FAILURES=-1", "FAILURES=-1"},
        {"HOLD_OFF=", "HOLD_OFF="},
        {"HOLD_OFF=99999999999999999999", "HOLD_OFF=99999999999999999999"},
        {"PROMPT_PER_ADDRESS=1.5", "PROMPT_PER_ADDRESS=1.5"},
        {"PROMPT_TOTAL=0x10", "PROMPT_TOTAL=0x10"},
        {"LINE_MAX=10", "LINE_MAX=10"},
        {"QUEUE_MAX=1073741825", "QUEUE_MAX=1073741825"},
        {"HOLD_OFF=60\nHOLD_OFF_MAX=30", "HOLD_OFF_MAX=30"},
        {"EXEMPT=10.0.0.0/8 localhost", "EXEMPT: localhost is not an address or a block of addresses"},
        {"KEEPALIVE=60", "KEEPALIVE=60 is not 0 or IDLE,INTERVAL,PROBES"},
        {"KEEPALIVE=60,10,0", "KEEPALIVE=60,10,0"},
        {"KEEPALIVE=60,,6", "KEEPALIVE=60,,6"},
        {"KEEPALIVE=60,10,6,1", "KEEPALIVE=60,10,6,1"},
    };
    for (const auto &c : cases) {
        const std::string text = LoadError(QByteArray("[SERVER]\nPWD=x\n[LIMITS]\n") + c.line + "\n");
        EXPECT_NE(text.find("[LIMITS] " + std::string(c.named)), std::string::npos) << c.line << ": " << text;
        EXPECT_EQ(text.rfind(Path().toStdString(), 0), 0u) << text;
    }
}

// The line of every port: SPEED, FORMAT and FLOW in [SERIAL], in any letter case; an empty
// value keeps the default, as an empty COMn does; the save leaves them as they are.
TEST_F(SettingsFile, SerialLineIsReadAndAMistakeNamesItsKey)
{
    WriteFile("[SERVER]\nPWD=x\n");
    EXPECT_EQ(Load().SerialLine, SerialLineSettings());
    EXPECT_EQ(SerialLineSettings(), (SerialLineSettings{9600, 8, SerialParity::None, 1, SerialFlow::None}));

    const struct {
        const char *lines;
        SerialLineSettings line;
    } good[] = {
        {"SPEED=115200\nFORMAT=7E2\nFLOW=rtscts", {115200, 7, SerialParity::Even, 2, SerialFlow::RtsCts}},
        {"SPEED= 31250 \nformat=8o1\nFLOW=XonXoff", {31250, 8, SerialParity::Odd, 1, SerialFlow::XonXoff}},
        {"SPEED=50\nFORMAT=5M2\nFLOW=none", {50, 5, SerialParity::Mark, 2, SerialFlow::None}},
        {"SPEED=4000000\nFORMAT=6s1", {4000000, 6, SerialParity::Space, 1, SerialFlow::None}},
        {"SPEED=\nFORMAT=\nFLOW=", SerialLineSettings()},
    };
    for (const auto &g : good) {
        const QByteArray serial = QByteArray("[SERIAL]\nCOM1=/dev/ttyUSB0\n") + g.lines + "\n";
        WriteFile("[SERVER]\nPWD=x\n" + serial);
        const ServerSettings settings = Load();
        EXPECT_EQ(settings.SerialLine, g.line) << g.lines;
        SaveSettings(settings);
        EXPECT_TRUE(FileBytes().contains(serial)) << "the save leaves [SERIAL] as it was";
    }

    const std::string bit = " is not a whole number of bit/s from 50 to 4000000";
    const std::string format = " is not data bits 5 to 8, parity N, E, O, M or S and stop bits 1 or 2, as in 8N1";
    const std::string flow = " is not none, rtscts or xonxoff";
    const struct {
        const char *line;
        std::string error;
    } bad[] = {
        {"SPEED=abc", "SPEED=abc" + bit},
        {"SPEED=49", "SPEED=49" + bit},
        {"SPEED=4000001", "SPEED=4000001" + bit},
        {"SPEED=-9600", "SPEED=-9600" + bit},
        {"SPEED=9600 baud", "SPEED=9600 baud" + bit},
        {"FORMAT=8X1", "FORMAT=8X1" + format},
        {"FORMAT=9N1", "FORMAT=9N1" + format},
        {"FORMAT=4N1", "FORMAT=4N1" + format},
        {"FORMAT=8N3", "FORMAT=8N3" + format},
        {"FORMAT=8N1.5", "FORMAT=8N1.5" + format},
        {"FORMAT=8N", "FORMAT=8N" + format},
        {"FORMAT=8-N-1", "FORMAT=8-N-1" + format},
        {"FLOW=hardware", "FLOW=hardware" + flow},
        {"FLOW=rts/cts", "FLOW=rts/cts" + flow},
    };
    for (const auto &b : bad)
        EXPECT_EQ(LoadError(QByteArray("[SERVER]\nPWD=x\n[SERIAL]\n") + b.line + "\n"),
                  Path().toStdString() + ": [SERIAL] " + b.error);
}

// [NETWORK] is read, its paths taken from the settings file's folder, and kept by the save
// as it stands.
TEST_F(SettingsFile, NetworkSectionIsReadAndKept)
{
    WriteFile("[SERVER]\nPWD=x\n");
    const ServerNetwork none = Load().Network;
    EXPECT_TRUE(none.Bind.isEmpty());
    EXPECT_TRUE(none.TlsCert.isEmpty());
    EXPECT_FALSE(none.Telnet);

    const QByteArray network = "[NETWORK]\nBIND= ::1 \nTLS_CERT=tls/cert.pem\nTLS_KEY=/etc/key.pem\n"
                               "TLS_CLIENT_CA=../ca.pem\nTELNET=1\n";
    WriteFile("[SERVER]\nPWD=x\n" + network);
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Network.Bind, "::1");
    EXPECT_EQ(settings.Network.TlsCert, m_dir.filePath(QStringLiteral("tls/cert.pem")));
    EXPECT_EQ(settings.Network.TlsKey, QStringLiteral("/etc/key.pem"));
    EXPECT_EQ(settings.Network.TlsClientCa, QDir::cleanPath(m_dir.filePath(QStringLiteral("../ca.pem"))));
    EXPECT_TRUE(settings.Network.Telnet);
    SaveSettings(settings);
    EXPECT_TRUE(FileBytes().contains(network)) << "the save leaves [NETWORK] as it was";
}

TEST_F(SettingsFile, AnIncompleteNetworkSectionIsAnError)
{
    const struct {
        const char *lines;
        const char *named;
    } cases[] = {
        {"TLS_CERT=c.pem", "TLS_CERT and TLS_KEY must be set together"},
        {"TLS_KEY=k.pem", "TLS_CERT and TLS_KEY must be set together"},
        {"TLS_CLIENT_CA=ca.pem", "TLS_CLIENT_CA needs TLS_CERT and TLS_KEY"},
        {"TELNET=yes", "TELNET=yes is not 0 or 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LoadError(QByteArray("[SERVER]\nPWD=x\n[NETWORK]\n") + c.lines + "\n"),
                  Path().toStdString() + ": [NETWORK] " + c.named);
}

// A settings file that is a symbolic link (as a package might set one up): the file it
// leads to is replaced, keeping its permissions, and the link stays a link; a link whose
// file does not exist yet gets one readable by its owner only.
TEST_F(SettingsFile, ASymbolicLinkIsKeptAndItsFileReplaced)
{
    const QString real = m_dir.filePath(QStringLiteral("state/real.ini"));
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("state")));
    for (const bool exists : {true, false}) {
        QFile::remove(Path());
        QFile::remove(real);
        if (exists) {
            QFile file(real);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("[SERVER]\nPORT=7000\n");
            file.close();
            ASSERT_TRUE(QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        }
        ASSERT_TRUE(QFile::link(QStringLiteral("state/real.ini"), Path()));
        ServerSettings settings = Load();
        EXPECT_EQ(settings.Port, exists ? "7000" : "8888");
        settings.Port = "7001";
        SaveSettings(settings);
        EXPECT_TRUE(QFileInfo(Path()).isSymLink()) << exists;
        EXPECT_TRUE(FileBytes().contains("PORT=7001")) << exists;
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, exists ? 0640u : 0600u);
        EXPECT_EQ(QDir(m_dir.filePath(QStringLiteral("state"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("real.ini")}) << "no temporary file left behind";
    }
}

TEST_F(SettingsFile, MqttSectionIsReadAndAMistakeNamesItsKey)
{
    WriteFile("[SERVER]\nPWD=x\n");
    EXPECT_FALSE(Load().Mqtt.Enabled()) << "off without a broker";

    const QByteArray mqtt = "[MQTT]\nBROKER=hub.lan:8883\nTOPIC=house/ha\nCLIENT_ID=bridge\nUSER=ha\n"
                            "PASSWORD_FILE=mqtt.pw\nCA_FILE=/etc/ca.pem\nDISCOVERY=homeassistant\n";
    WriteFile("[SERVER]\nPWD=x\n" + mqtt);
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Mqtt.Broker, "hub.lan");
    EXPECT_EQ(settings.Mqtt.BrokerPort, 8883);
    EXPECT_EQ(settings.Mqtt.Topic, "house/ha");
    EXPECT_EQ(settings.Mqtt.ClientId, "bridge");
    EXPECT_EQ(settings.Mqtt.User, "ha");
    EXPECT_EQ(settings.Mqtt.PasswordFile, m_dir.filePath(QStringLiteral("mqtt.pw")));
    EXPECT_EQ(settings.Mqtt.CaFile, QStringLiteral("/etc/ca.pem"));
    EXPECT_EQ(settings.Mqtt.Discovery, "homeassistant");
    SaveSettings(settings);
    EXPECT_TRUE(FileBytes().contains(mqtt)) << "the save leaves [MQTT] as it was";

    const struct {
        const char *broker;
        const char *host;
        int port;
    } brokers[] = {{"hub", "hub", 1883}, {"::1", "::1", 1883}, {"[::1]:1884", "::1", 1884}, {"10.0.0.2:1", "10.0.0.2", 1}};
    for (const auto &b : brokers) {
        WriteFile(QByteArray("[SERVER]\nPWD=x\n[MQTT]\nBROKER=") + b.broker + "\n");
        settings = Load();
        EXPECT_EQ(settings.Mqtt.Broker, b.host) << b.broker;
        EXPECT_EQ(settings.Mqtt.BrokerPort, b.port) << b.broker;
        EXPECT_EQ(settings.Mqtt.Topic, "ha-server");
        EXPECT_TRUE(settings.Mqtt.ClientId.startsWith("ha-server-"));
        EXPECT_EQ(settings.Mqtt.Discovery, "") << "no hub discovery unless asked";
    }

    const struct {
        const char *lines;
        const char *error;
    } cases[] = {
        {"BROKER=hub:0", "BROKER=hub:0: the port is not a number from 1 to 65535"},
        {"BROKER=hub:", "BROKER=hub:: the port is not a number from 1 to 65535"},
        {"BROKER=[::1", "BROKER=[::1 is not host[:port]"},
        {"BROKER=:1883", "BROKER=:1883 is not host[:port]"},
        {"BROKER=hub\nTOPIC=a/#", "TOPIC=a/# holds a wildcard"},
        {"BROKER=hub\nDISCOVERY=home/+", "DISCOVERY=home/+ holds a wildcard"},
        {"BROKER=hub\nDISCOVERY=#", "DISCOVERY=# holds a wildcard"},
        {"BROKER=hub\nPASSWORD_FILE=pw", "PASSWORD_FILE needs USER"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LoadError(QByteArray("[SERVER]\nPWD=x\n[MQTT]\n") + c.lines + "\n"),
                  Path().toStdString() + ": [MQTT] " + c.error);
}

TEST_F(SettingsFile, WebSectionIsReadKeptAndAMistakeNamesItsKey)
{
    WriteFile("[SERVER]\nPWD=x\n[WEB]\nPORT=\n");
    EXPECT_FALSE(Load().Web.Enabled()) << "an empty port is off";

    WriteFile("[SERVER]\nPWD=x\n[NETWORK]\nBIND=127.0.0.1\n[WEB]\nPORT=8080\n");
    ServerSettings settings = Load();
    EXPECT_EQ(settings.Web.Port, 8080);
    EXPECT_EQ(settings.Web.Bind, "127.0.0.1") << "the console listens where the server does";

    const QByteArray web = "[WEB]\nPORT=65535\nBIND=::1\n";
    WriteFile("[SERVER]\nPWD=x\n[NETWORK]\nBIND=127.0.0.1\n" + web);
    settings = Load();
    EXPECT_EQ(settings.Web.Port, 65535);
    EXPECT_EQ(settings.Web.Bind, "::1");
    SaveSettings(settings);
    EXPECT_TRUE(FileBytes().contains(web)) << "the save leaves [WEB] as it was";

    for (const char *port : {"0", "65536", "80x", "-1", "123456"})
        EXPECT_EQ(LoadError(QByteArray("[SERVER]\nPWD=x\n[WEB]\nPORT=") + port + "\n"),
                  Path().toStdString() + ": [WEB] PORT=" + port + " is not a port from 1 to 65535");
    for (const char *bind : {"localhost", "127.0.0.300", "::1::", "[::1]"})
        EXPECT_EQ(LoadError(QByteArray("[SERVER]\nPWD=x\n[WEB]\nPORT=8080\nBIND=") + bind + "\n"),
                  Path().toStdString() + ": [WEB] BIND=" + bind + " is not an IPv4 or IPv6 address");
}

// A link in a folder reached through another link, pointing at "../": the save writes
// the file the kernel reads, not the one a textual clean-up of the path would name.
TEST_F(SettingsFile, ALinkWithDotDotIsFollowedAsTheSystemFollowsIt)
{
    QDir dir(m_dir.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("t/deep/a")));
    ASSERT_TRUE(QFile::link(QStringLiteral("deep/a"), m_dir.filePath(QStringLiteral("t/a"))));
    ASSERT_EQ(::symlink("../Config.INI", QFile::encodeName(m_dir.filePath(QStringLiteral("t/deep/a/Config.INI"))).constData()), 0);
    const QString viaLinks = m_dir.filePath(QStringLiteral("t/a/Config.INI"));
    ServerSettings settings;
    LoadSettings(settings, viaLinks, "Default8");
    settings.Port = "7002";
    SaveSettings(settings);
    QFile real(m_dir.filePath(QStringLiteral("t/deep/Config.INI")));
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    EXPECT_TRUE(real.readAll().contains("PORT=7002"));
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("t/Config.INI")))) << "no file where the text pointed";
    ServerSettings again;
    LoadSettings(again, viaLinks, "Default8");
    EXPECT_EQ(again.Port, "7002");
}

// A settings file that is there but cannot be read is an error, never an empty file: the
// server would start on defaults (clear text, port 8888) and the save would drop every
// section but its own six keys.
TEST_F(SettingsFile, AFileThatCannotBeReadIsAnErrorNotAnEmptyFile)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("Config.INI")));
    try {
        Load();
        ADD_FAILURE() << "a folder in the file's place loaded";
    } catch (const ESettingsError &error) {
        EXPECT_EQ(error.what(), Path().toStdString() + ": cannot read it: " + std::strerror(EISDIR));
    }
}

// Saved by root (a password set with sudo), the service's file stays the service's, and a
// file root makes in the service's folder is the service's too: root's own would be one
// the service cannot read.
TEST_F(SettingsFile, TheSaveKeepsTheFilesOwnerAndANewFileTakesItsFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    WriteFile("[SERVER]\nPORT=7000\n");
    ASSERT_EQ(::chown(QFile::encodeName(Path()).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0600), 0);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("state")));
    const QString folder = m_dir.filePath(QStringLiteral("state"));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65533, 65533), 0);
    const struct {
        QString path;
        uid_t owner;
    } cases[] = {{Path(), 65534}, {folder + QStringLiteral("/Config.INI"), 65533}};
    for (const auto &c : cases) {
        ServerSettings settings;
        LoadSettings(settings, c.path, "Default8");
        SaveSettings(settings);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << c.path.toStdString();
        EXPECT_EQ(st.st_gid, c.owner) << c.path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.path.toStdString();
    }
}

} // namespace
