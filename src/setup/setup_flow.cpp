#include "setup_flow.h"

SetupFlow::SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_mainWindow(mainWindow)
    , m_dialog(dialog)
{
}

void SetupFlow::SpeedButton1Click()
{
}
