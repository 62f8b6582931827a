#pragma once

#include "core/setup_values.h"

#include <QDialog>

#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

// The setup dialog: the welcome message, port and password in one group, the three mail
// settings in another, OK (Enter) and Cancel (Escape, or the close box). It keeps no
// settings of its own: every show fills the boxes afresh from the values source, and after
// OK the caller reads them back with Values(). Created once, hidden, and shown modally for
// every Setup.
class TFrmConfig : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmConfig(QWidget *parent = nullptr);

    // Where each show takes the texts it displays. Without one the boxes keep their texts.
    void SetValuesSource(std::function<SetupValues()> source) { m_valuesSource = std::move(source); }
    // The six texts as they stand in the boxes, untrimmed, as 8-bit (Latin-1) texts; a
    // character Latin-1 cannot hold becomes "?".
    SetupValues Values() const;

    QLineEdit *txtWelcom() const { return m_txtWelcom; }
    QLineEdit *TxtPort() const { return m_txtPort; }
    QLineEdit *txtPassword() const { return m_txtPassword; }
    QLineEdit *txtSMTP() const { return m_txtSMTP; }
    QLineEdit *txtMailKeyword() const { return m_txtMailKeyword; }
    QLineEdit *TxtMailto() const { return m_txtMailto; }
    QPushButton *OkButton() const { return m_bitBtn1; }
    QPushButton *CancelButton() const { return m_bitBtn2; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();

    QGroupBox *m_groupBox1 = nullptr;
    QLineEdit *m_txtWelcom = nullptr;
    QLineEdit *m_txtPort = nullptr;
    QLabel *m_label1 = nullptr;
    QLabel *m_label2 = nullptr;
    QGroupBox *m_groupBox2 = nullptr;
    QLineEdit *m_txtPassword = nullptr;
    QLabel *m_label3 = nullptr;
    QLineEdit *m_txtSMTP = nullptr;
    QLabel *m_label4 = nullptr;
    QPushButton *m_bitBtn1 = nullptr;
    QPushButton *m_bitBtn2 = nullptr;
    QLineEdit *m_txtMailKeyword = nullptr;
    QLabel *m_label5 = nullptr;
    QLineEdit *m_txtMailto = nullptr;
    QLabel *m_label6 = nullptr;

    std::function<SetupValues()> m_valuesSource;
};
