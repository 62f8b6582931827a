#pragma once

#include "setup_values.h"

#include <QObject>

class QWidget;
class ServerCore;
class TAHMPasswordDlg;
class TFrmConfig;

// What the setup dialog shows: the settings, with the listener's current port text in
// place of the configured port.
SetupValues CurrentSetupValues(ServerCore &core);

// Applies the texts of an accepted setup dialog to the running server, in this order: the
// welcome message (trimmed); the port, trimmed and compared with the listener's current
// port text, and when different the first client is sent "Server Change port to " + the
// port as typed and closed, the setting takes the trimmed port and the listener restarts
// on it; the password as typed; the three mail settings (trimmed); the main window's
// caption "Home Automation:" + the listener's port text. Writes no log line and no file.
// Throws what the first failing step throws (ESocketException from the notice or the
// restart); the steps before it stay applied, the steps after it do not run.
void ApplySetup(ServerCore &core, QWidget &mainWindow, const SetupValues &edited);

// The Setup button's flow: the password prompt, the setup dialog, and applying what the
// operator changed while the server runs. The prompt component and the dialog belong to
// the main window; `dialog` must outlive this object.
class SetupFlow : public QObject
{
    Q_OBJECT

public:
    SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent = nullptr);

    // Runs the whole flow; an error ends it at the failing step and reaches the caller.
    void SpeedButton1Click();

private:
    // Tells the operator of a wrong entry and returns when the box is closed.
    void AHMPasswordDlg1WrongPassword(TAHMPasswordDlg *sender);

    ServerCore *m_core;
    QWidget *m_mainWindow;
    TFrmConfig *m_dialog;
    TAHMPasswordDlg *m_ahmPasswordDlg1;
};
