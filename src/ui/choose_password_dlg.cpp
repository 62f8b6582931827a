/*
 * Asks for a new server password in a modal, fixed-size window and returns it as bytes. OK runs
 * TestEntry, which checks the entry in a fixed order, shows the first problem in a red label and
 * puts the focus back on the field at fault. Only a passing entry is kept, and only then is the
 * window accepted. ChooseServerPassword returns that kept value only when exec reports acceptance.
 */
#include "ui/choose_password_dlg.h"

#include "settings/password_form.h"
#include "ui/window_font.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The password's bytes when every character is one the file can hold (below 128), so
// the Latin-1 bytes are the characters exactly; nothing otherwise.
std::optional<QByteArray> StorableBytes(const QString &text)
{
    // Latin-1 and ASCII agree below 128, so after this loop toLatin1 maps each character to one
    // byte, unchanged.
    for (const QChar c : text) {
        if (c.unicode() >= 128)
            return std::nullopt;
    }
    const QByteArray bytes = text.toLatin1();
    // The settings' own check can still refuse the bytes.
    if (!IsStorablePassword(bytes))
        return std::nullopt;
    return bytes;
}

// "The password ... ." from a phrase of the settings' own.
QString Sentence(const QByteArray &phrase)
{
    QString text = QString::fromLatin1(phrase);
    // Capitalises the first letter and adds a full stop: "the password x" becomes "The password
    // x."
    text[0] = text[0].toUpper();
    return text + QLatin1Char('.');
}

class ChoosePasswordForm : public QDialog
{
public:
    // The flags give a title bar and close box only, with no minimise or maximise box.
    ChoosePasswordForm(const QString &iniPath, QWidget *parent)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                              | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    {
        setObjectName(QStringLiteral("ChoosePasswordForm"));
        setWindowTitle(QStringLiteral("Choose the server password"));
        setFont(WindowFont());

        auto *intro = new QLabel(
            QStringLiteral("The settings file %1 holds no server password yet.\n"
                           "Choose the password that clients and Setup will ask for.")
                .arg(iniPath),
            this);
        intro->setObjectName(QStringLiteral("IntroLabel"));
        intro->setWordWrap(true);
        // Wide enough for the caption and a usual path; a fixed-size layout would otherwise
        // wrap the text as narrow as the fields.
        intro->setMinimumWidth(380);
        intro->setTextInteractionFlags(Qt::TextSelectableByMouse);

        m_password = MaskedEdit(QStringLiteral("NewPassword"));
        m_again = MaskedEdit(QStringLiteral("SamePassword"));
        auto *fields = new QFormLayout;
        fields->addRow(QStringLiteral("&Password:"), m_password);
        fields->addRow(QStringLiteral("&Again:"), m_again);

        m_problem = new QLabel(this);
        m_problem->setObjectName(QStringLiteral("ProblemLabel"));
        m_problem->setWordWrap(true);
        QPalette palette = m_problem->palette();
        // Dark red text so the refusal stands out.
        palette.setColor(QPalette::WindowText, QColor(0xb0, 0, 0));
        m_problem->setPalette(palette);

        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->setObjectName(QStringLiteral("Buttons"));
        // OK goes to TestEntry rather than accept, so a refused entry leaves the window open for
        // another try.
        connect(buttons, &QDialogButtonBox::accepted, this, &ChoosePasswordForm::TestEntry);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto *layout = new QVBoxLayout(this);
        layout->addWidget(intro);
        layout->addLayout(fields);
        layout->addWidget(m_problem);
        layout->addWidget(buttons);
        // The window takes the layout's size and grows with it when a refusal message needs room.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        m_password->setFocus();
    }

    // Empty until TestEntry accepts.
    QByteArray Chosen() const { return m_chosen; }

private:
    QLineEdit *MaskedEdit(const QString &name)
    {
        auto *edit = new QLineEdit(this);
        edit->setObjectName(name);
        edit->setEchoMode(QLineEdit::Password);
        edit->setMinimumWidth(200);
        return edit;
    }

    void TestEntry()
    {
        const QString text = m_password->text();
        const std::optional<QByteArray> bytes = StorableBytes(text);
        // Computed before the checks; stays empty when the characters already fail.
        const QByteArray why = bytes ? PasswordRefusal(*bytes) : QByteArray();
        // The first failing check wins: "abc" and "abd" report the difference, while "é" typed
        // twice reports the character rule.
        if (text.isEmpty())
            Refuse(QStringLiteral("The password is empty."), m_password);
        else if (m_again->text() != text)
            Refuse(QStringLiteral("The two passwords differ."), m_again);
        else if (!bytes)
            Refuse(QStringLiteral("A password may hold only ASCII characters (codes 0 to 127), "
                                  "at most 1023 of them."),
                   m_password);
        else if (!why.isEmpty())
            Refuse(Sentence(why), m_password);
        else {
            m_chosen = *bytes;
            accept();
        }
    }

    void Refuse(const QString &why, QLineEdit *field)
    {
        m_problem->setText(why);
        // Selected so the next typing replaces the refused text.
        field->selectAll();
        field->setFocus();
    }

    QLineEdit *m_password = nullptr;
    QLineEdit *m_again = nullptr;
    QLabel *m_problem = nullptr;
    QByteArray m_chosen;
};

} // namespace

std::optional<QByteArray> ChooseServerPassword(const QString &iniPath, QWidget *parent)
{
    ChoosePasswordForm form(iniPath, parent);
    // Cancel, Escape and the close box all end in rejection, giving nullopt.
    if (form.exec() != QDialog::Accepted)
        return std::nullopt;
    return form.Chosen();
}
