#include "ui/password_dlg.h"

#include "ui/password_char.h"
#include "ui/window_text.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <exception>

namespace {

// What the frame and the caption take of a window's designed outer size, as for the
// main window.
constexpr int kFrameWidth = 8;
constexpr int kFrameHeight = 27;

// One run's prompt window. It counts the attempts, so a new one means a fresh count.
class PasswordForm : public QDialog
{
public:
    PasswordForm(TPasswordDlg &dlg, QWidget *owner)
        : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                             | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
        , m_dlg(dlg)
        , m_password(QString::fromLatin1(dlg.Password))
        , m_retries(dlg.NoOfRetries)
    {
        setObjectName(QStringLiteral("PasswordForm"));
        setWindowTitle(dlg.FormCaption);
        setFont(dlg.Font);

        auto *label = new QLabel(QStringLiteral("Password"), this);
        label->setObjectName(QStringLiteral("PasswordLabel"));
        m_edit = new QLineEdit(this);
        m_edit->setObjectName(QStringLiteral("PasswordEdit"));
        SetPasswordChar(*m_edit, dlg.Passwordchar);
        label->setBuddy(m_edit);

        // No default button: Enter is routed by keyPressEvent, so that it tests the entry
        // even while Ok is disabled, and tests it only once.
        m_ok = new QPushButton(QStringLiteral("Ok"), this);
        m_ok->setObjectName(QStringLiteral("OkButton"));
        m_ok->setAutoDefault(false);
        m_ok->setEnabled(false);
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("CancelButton"));
        cancel->setAutoDefault(false);

        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(m_ok);
        buttons->addWidget(cancel);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(label);
        layout->addWidget(m_edit);
        layout->addStretch(1);
        layout->addLayout(buttons);

        connect(m_edit, &QLineEdit::textChanged, this,
                [this](const QString &text) { m_ok->setEnabled(!text.isEmpty()); });
        connect(m_ok, &QPushButton::clicked, this, &PasswordForm::TestEntry);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

        setFixedSize(dlg.FormWidth - kFrameWidth, dlg.FormHeight - kFrameHeight);
        const QScreen *screen = owner && owner->screen() ? owner->screen()
                                                          : QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->geometry() : QRect();
        move(area.left() + CentredOrigin(area.width(), dlg.FormWidth),
             area.top() + CentredOrigin(area.height(), dlg.FormHeight));
        m_edit->setFocus();
    }

    // An error the wrong-password handler raised; it ended the run.
    std::exception_ptr Error() const { return m_error; }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (!enter || (event->modifiers() & ~Qt::KeypadModifier)) {
            QDialog::keyPressEvent(event);
            return;
        }
        if (auto *button = qobject_cast<QPushButton *>(focusWidget())) {
            if (button->isEnabled())
                button->click();
        } else {
            TestEntry();
        }
    }

private:
    void TestEntry()
    {
        if (m_edit->text() == m_password) {
            accept();
            return;
        }
        if (m_dlg.OnWrongPassword) {
            // Errors must not unwind through Qt's dispatch: the run ends, and Execute
            // hands the error on.
            try {
                m_dlg.OnWrongPassword(&m_dlg);
            } catch (...) {
                m_error = std::current_exception();
                reject();
                return;
            }
        }
        if (++m_attempt >= m_retries) {
            reject();
            return;
        }
        m_edit->clear();
        m_edit->setFocus();
    }

    TPasswordDlg &m_dlg;
    const QString m_password;
    const int m_retries;
    int m_attempt = 0;          // wrong entries so far
    QLineEdit *m_edit = nullptr;
    QPushButton *m_ok = nullptr;
    std::exception_ptr m_error;
};

} // namespace

TPasswordDlg::TPasswordDlg(QWidget *owner)
    : QObject(owner)
    , m_owner(owner)
{
}

bool TPasswordDlg::Execute()
{
    // On the heap behind a guard: should the owner go while the prompt runs, it takes
    // the prompt window with it.
    QPointer<PasswordForm> form = new PasswordForm(*this, m_owner);
    m_form = form.data();
    const bool right = form->exec() == QDialog::Accepted;
    if (!form)
        return false;
    const std::exception_ptr error = form->Error();
    delete form;
    if (error)
        std::rethrow_exception(error);
    return right;
}
