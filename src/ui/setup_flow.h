#pragma once

#include <QObject>

class QWidget;
class ServerCore;
class TPasswordDlg;
class TFrmConfig;

// The Setup button's flow: the password prompt, the setup dialog, and handing what the
// operator changed to the core, which applies it while the server runs; then the main
// window's caption "Home Automation:" + the listener's port text. The prompt component
// and the dialog belong to the main window; `dialog` must outlive this object.
class SetupFlow : public QObject
{
    Q_OBJECT

public:
    SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent = nullptr);

    // Runs the whole flow; an error ends it at the failing step and reaches the caller.
    void SpeedButton1Click();

private:
    // Tells the operator of a wrong entry and returns when the box is closed.
    void PasswordDlg1WrongPassword(TPasswordDlg *sender);

    ServerCore *m_core;
    QWidget *m_mainWindow;
    TFrmConfig *m_dialog;
    TPasswordDlg *m_passwordDlg1;
};
