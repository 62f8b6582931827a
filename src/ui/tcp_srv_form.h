#pragma once

#include <QMainWindow>

class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;
class ServerCore;
class SetupFlow;
class TFrmConfig;

// The operator's main window: the button bar (Setup, Help) over the activity log. It owns
// the server core, starts it on its first show, shows its log and its errors, and saves
// the settings when it closes.
class TTcpSrvForm : public QMainWindow
{
    Q_OBJECT

public:
    // The designed outer size of the window, and the client area inside it.
    static constexpr int kOuterWidth = 317;
    static constexpr int kOuterHeight = 279;

    // Creates the window and runs FormCreate: loads the settings from `iniPath` and
    // centres the window. Throws EMissingPassword when there is no password at all.
    TTcpSrvForm(const QString &iniPath, const QByteArray &defaultPassword, QWidget *parent = nullptr);
    ~TTcpSrvForm() override;

    ServerCore *Core() const { return m_core; }
    QPlainTextEdit *DisplayMemo() const { return m_displayMemo; }
    QToolButton *SetupButton() const { return m_speedButton1; }
    QPushButton *HelpButton() const { return m_bitBtn1; }
    TFrmConfig *FrmConfig() const { return m_frmConfig; }

    // Creates the setup dialog, hidden; the program does this right after the window.
    void CreateSetupDialog();

    // Appends one entry to the activity log, first deleting the 50 oldest lines when it
    // holds more than 200. Repainting is held for the whole call.
    void AppendLog(const QByteArray &text);

    // The application's default error handler: an error box with the message.
    void ShowError(const QString &message);
    // Lines the activity log holds (an entry with line breaks counts one per part).
    int LogLineCount() const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate(const QString &iniPath, const QByteArray &defaultPassword);
    void FormShow();
    void BitBtn1Click();
    void SpeedButton1Click();
    // Runs a handler of the window; an error it raises goes to the error box.
    template <typename Handler>
    bool RunGuarded(Handler handler);

    ServerCore *m_core;
    QPlainTextEdit *m_displayMemo = nullptr;
    QToolButton *m_speedButton1 = nullptr;
    QPushButton *m_bitBtn1 = nullptr;
    TFrmConfig *m_frmConfig = nullptr;
    SetupFlow *m_setup = nullptr;
    bool m_initialized = false;
    bool m_logHasLines = true;     // holds "DisplayMemo" until the first show
};
