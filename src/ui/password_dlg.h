#pragma once

#include <QByteArray>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

// The password prompt: a component owned by a window that, on each Execute, shows a new
// modal prompt window asking for Password and discards it afterwards, so every run starts
// with the full number of attempts. The settings are read when Execute starts.
class TPasswordDlg : public QObject
{
    Q_OBJECT

public:
    QString FormCaption = QStringLiteral("Password");
    // The prompt window's outer size, frame included, in pixels.
    int FormWidth = 250;
    int FormHeight = 180;
    QChar Passwordchar = QLatin1Char('*');
    QFont Font;
    int NoOfRetries = 3;
    // The one accepted entry, compared exactly: case-sensitive, nothing trimmed. Texts
    // are 8-bit, so the entry is taken as Latin-1.
    QByteArray Password;
    // Fires on each wrong entry, before the prompt goes on; the prompt waits for it to
    // return. An error it raises ends the run and leaves Execute.
    std::function<void(TPasswordDlg *sender)> OnWrongPassword;

    // `owner` is the window the prompt window sits over; it also owns this component.
    explicit TPasswordDlg(QWidget *owner);

    // Shows the prompt window, centred on the screen, and returns when it closes: true
    // for the right entry; false after NoOfRetries wrong ones, on Cancel, Escape or the
    // close box.
    bool Execute();

    // The prompt window while Execute runs, otherwise null.
    QDialog *Form() const { return m_form; }

private:
    QWidget *m_owner;
    QPointer<QDialog> m_form;
};
