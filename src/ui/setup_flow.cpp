/*
 * Sets up the password prompt and the Setup button's flow. Each click loads the current password
 * into the prompt and runs it, then shows the setup dialog; only after the right entry and OK do
 * the dialog's values reach the core's ApplySetup. The constructor also points the dialog at the
 * core's current values and retitles the main window whenever the core reports an applied setup.
 */
#include "ui/setup_flow.h"

#include "ui/password_dlg.h"
#include "core/server_core.h"
#include "ui/tfrm_config.h"
#include "ui/window_font.h"

#include <QMessageBox>
#include <QWidget>

SetupFlow::SetupFlow(ServerCore *core, QWidget *mainWindow, TFrmConfig *dialog, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_mainWindow(mainWindow)
    , m_dialog(dialog)
    , m_passwordDlg1(new TPasswordDlg(mainWindow))
{
    m_passwordDlg1->setObjectName(QStringLiteral("PasswordDlg1"));
    m_passwordDlg1->FormCaption = QStringLiteral("Please enter your password");
    m_passwordDlg1->FormWidth = 250;
    m_passwordDlg1->FormHeight = 180;
    m_passwordDlg1->Passwordchar = QLatin1Char('*');
    m_passwordDlg1->Font = WindowFont();
    m_passwordDlg1->OnWrongPassword = [this](TPasswordDlg *sender) {
        PasswordDlg1WrongPassword(sender);
    };
    m_dialog->SetValuesSource([core] { return core->CurrentSetupValues(); });
    // Whoever applied the setup, this dialog or the web console, the caption shows its port.
    connect(core, &ServerCore::SetupApplied, this, [this] {
        m_mainWindow->setWindowTitle(QStringLiteral("Home Automation:")
                                     + QString::fromLatin1(m_core->ListenerPortText()));
    });
}

void SetupFlow::SpeedButton1Click()
{
    // Read at each click, so a password changed since the last run is the one asked for.
    m_passwordDlg1->Password = m_core->Settings().Password;
    if (!m_passwordDlg1->Execute())
        return;
    if (m_dialog->exec() != QDialog::Accepted)
        return;
    m_core->ApplySetup(m_dialog->Values());
}

void SetupFlow::PasswordDlg1WrongPassword(TPasswordDlg *sender)
{
    // Form() is set only while Execute runs, so the box then sits over the modal prompt; otherwise
    // it sits over the main window.
    QWidget *over = sender->Form() ? static_cast<QWidget *>(sender->Form()) : m_mainWindow;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("Invalid Password"), QMessageBox::Ok, over);
    box.exec();
}
