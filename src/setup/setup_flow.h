#pragma once

#include <QObject>

class QWidget;
class ServerCore;
class TFrmConfig;

// The Setup button's flow: the password prompt, the setup dialog, and applying what the
// operator changed while the server runs.
class SetupFlow : public QObject
{
    Q_OBJECT

public:
    SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent = nullptr);

    // Runs the whole flow; an error ends it at the failing step and reaches the caller.
    void SpeedButton1Click();

private:
    ServerCore *m_core;
    QWidget *m_mainWindow;
    TFrmConfig *m_dialog;
};
