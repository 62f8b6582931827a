#include "setup_flow.h"

#include "ahm_password_dlg.h"
#include "server_core.h"
#include "tcp_server.h"
#include "tcp_srv_client.h"
#include "text_trim.h"
#include "tfrm_config.h"

#include <QMessageBox>
#include <QWidget>

SetupValues CurrentSetupValues(ServerCore &core)
{
    const ServerSettings &settings = core.Settings();
    return {settings.Welcome,    core.WSocketServer1()->PortText(), settings.Password,
            settings.SmtpServer, settings.MailKeyword,              settings.MailTo};
}

void ApplySetup(ServerCore &core, QWidget &mainWindow, const SetupValues &edited)
{
    ServerSettings &settings = core.Settings();
    TcpServer *listener = core.WSocketServer1();

    settings.Welcome = TrimControl(edited.Welcome);

    const QByteArray port = TrimControl(edited.Port);
    if (port != listener->PortText()) {
        // Read only now: the modal dialogs let clients come and go while they were open.
        if (!listener->Clients().isEmpty()) {
            TTcpSrvClient *first = listener->Clients().first();
            first->SendText("Server Change port to " + edited.Port);
            first->RequestClose();
        }
        settings.Port = port;
        core.RestartListener(settings.Port);
    }

    settings.Password = edited.Password;
    settings.SmtpServer = TrimControl(edited.SmtpServer);
    settings.MailKeyword = TrimControl(edited.MailKeyword);
    settings.MailTo = TrimControl(edited.MailTo);

    mainWindow.setWindowTitle(QStringLiteral("Home Automation:")
                              + QString::fromLatin1(listener->PortText()));
}

SetupFlow::SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_mainWindow(mainWindow)
    , m_dialog(dialog)
    , m_ahmPasswordDlg1(new TAHMPasswordDlg(mainWindow))
{
    m_ahmPasswordDlg1->setObjectName(QStringLiteral("AHMPasswordDlg1"));
    m_ahmPasswordDlg1->FormCaption = QStringLiteral("Please enter your password");
    m_ahmPasswordDlg1->FormWidth = 250;
    m_ahmPasswordDlg1->FormHeight = 180;
    m_ahmPasswordDlg1->Passwordchar = QLatin1Char('*');
    m_ahmPasswordDlg1->Font = QFont(QStringLiteral("MS Sans Serif"), 8);
    m_ahmPasswordDlg1->OnWrongPassword = [this](TAHMPasswordDlg *sender) {
        AHMPasswordDlg1WrongPassword(sender);
    };
    m_dialog->SetValuesSource([core] { return CurrentSetupValues(*core); });
}

void SetupFlow::SpeedButton1Click()
{
    m_ahmPasswordDlg1->Password = m_core->Settings().Password;
    if (!m_ahmPasswordDlg1->Execute())
        return;
    if (m_dialog->exec() != QDialog::Accepted)
        return;
    ApplySetup(*m_core, *m_mainWindow, m_dialog->Values());
}

void SetupFlow::AHMPasswordDlg1WrongPassword(TAHMPasswordDlg *sender)
{
    QWidget *over = sender->Form() ? static_cast<QWidget *>(sender->Form()) : m_mainWindow;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("Invalid Password"), QMessageBox::Ok, over);
    box.exec();
}
