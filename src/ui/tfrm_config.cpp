/*
 * Builds the setup dialog in code: two group boxes of fixed-width line edits with buddy captions,
 * OK and Cancel at the bottom right, an explicit tab order and a fixed screen position. Each show
 * first puts the focus in the welcome box, then refills all six boxes from the values source.
 * Values reads the boxes back as Latin-1. OK accepts and Cancel rejects, and the caller decides
 * what the result means.
 */
#include "ui/tfrm_config.h"

#include "ui/password_char.h"
#include "ui/window_font.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The designed screen position of the dialog's frame; unlike the main window it is not
// centred.
constexpr int kLeft = 293;
constexpr int kTop = 161;

QLineEdit *NewEdit(const char *name, int width, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    // A fixed width, together with FieldsStayAtSizeHint, keeps each box at its designed width
    // whatever size its group takes.
    edit->setFixedWidth(width);
    return edit;
}

// A caption whose underlined letter moves the focus to `edit`, in a row of `form`.
QLabel *AddRow(QFormLayout *form, const char *name, const QString &caption, QLineEdit *edit)
{
    // form->parentWidget() is the group the layout was built on, so the caption belongs to that
    // group.
    auto *label = new QLabel(caption, form->parentWidget());
    label->setObjectName(QLatin1String(name));
    label->setBuddy(edit);
    form->addRow(label, edit);
    return label;
}

QFormLayout *NewGroupLayout(QGroupBox *group)
{
    auto *form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

} // namespace

TFrmConfig::TFrmConfig(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FrmConfig"));
    setWindowTitle(QStringLiteral("Home Server Setup"));
    setFont(WindowFont());

    m_groupBox1 = new QGroupBox(QStringLiteral("Server &Configuration"), this);
    m_groupBox1->setObjectName(QStringLiteral("GroupBox1"));
    QFormLayout *server = NewGroupLayout(m_groupBox1);
    m_txtWelcom = NewEdit("txtWelcom", 234, m_groupBox1);
    m_txtPort = NewEdit("TxtPort", 53, m_groupBox1);
    m_txtPassword = NewEdit("txtPassword", 121, m_groupBox1);
    SetPasswordChar(*m_txtPassword, QLatin1Char('*'));
    m_label1 = AddRow(server, "Label1", QStringLiteral("&Welcom Message"), m_txtWelcom);
    m_label2 = AddRow(server, "Label2", QStringLiteral("&Port"), m_txtPort);
    m_label3 = AddRow(server, "Label3", QStringLiteral("Pass&word"), m_txtPassword);

    m_groupBox2 = new QGroupBox(QStringLiteral("&Mail Settings"), this);
    m_groupBox2->setObjectName(QStringLiteral("GroupBox2"));
    QFormLayout *mail = NewGroupLayout(m_groupBox2);
    m_txtSMTP = NewEdit("txtSMTP", 234, m_groupBox2);
    m_txtMailKeyword = NewEdit("txtMailKeyword", 121, m_groupBox2);
    m_txtMailto = NewEdit("TxtMailto", 234, m_groupBox2);
    m_label4 = AddRow(mail, "Label4", QStringLiteral("&SMTP Server"), m_txtSMTP);
    m_label5 = AddRow(mail, "Label5", QStringLiteral("Mail &Keyword"), m_txtMailKeyword);
    m_label6 = AddRow(mail, "Label6", QStringLiteral("Mail &To"), m_txtMailto);

    m_bitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                                QStringLiteral("OK"), this);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // As the default button it is pressed by Enter in any of the boxes.
    m_bitBtn1->setDefault(true);
    m_bitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                QStringLiteral("Cancel"), this);
    m_bitBtn2->setObjectName(QStringLiteral("BitBtn2"));

    auto *buttons = new QHBoxLayout;
    // The stretch pushes both buttons to the right edge.
    buttons->addStretch(1);
    buttons->addWidget(m_bitBtn1);
    buttons->addWidget(m_bitBtn2);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_groupBox1);
    layout->addWidget(m_groupBox2);
    // Extra height goes to this stretch, so the groups keep their size and the buttons stay at the
    // bottom.
    layout->addStretch(1);
    layout->addLayout(buttons);

    // The chain runs through both groups' boxes in reading order, then OK, then Cancel.
    QWidget::setTabOrder(m_txtWelcom, m_txtPort);
    QWidget::setTabOrder(m_txtPort, m_txtPassword);
    QWidget::setTabOrder(m_txtPassword, m_txtSMTP);
    QWidget::setTabOrder(m_txtSMTP, m_txtMailKeyword);
    QWidget::setTabOrder(m_txtMailKeyword, m_txtMailto);
    QWidget::setTabOrder(m_txtMailto, m_bitBtn1);
    QWidget::setTabOrder(m_bitBtn1, m_bitBtn2);

    // accept and reject end exec with Accepted or Rejected; QDialog also rejects on Escape and on
    // the close box.
    connect(m_bitBtn1, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_bitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    // For a top-level window move places the frame's top-left corner, which is the designed
    // position.
    move(kLeft, kTop);
}

SetupValues TFrmConfig::Values() const
{
    // The order follows SetupValues' fields: welcome, port, password, SMTP server, mail keyword,
    // mail to.
    return {m_txtWelcom->text().toLatin1(),      m_txtPort->text().toLatin1(),
            m_txtPassword->text().toLatin1(),    m_txtSMTP->text().toLatin1(),
            m_txtMailKeyword->text().toLatin1(), m_txtMailto->text().toLatin1()};
}

void TFrmConfig::showEvent(QShowEvent *event)
{
    // Filled before the base class shows the dialog, so it never appears with the last run's
    // texts.
    FormShow();
    QDialog::showEvent(event);
}

void TFrmConfig::FormShow()
{
    // Each show starts at the first box, so Enter means OK even when the last show was
    // left with the focus on Cancel.
    m_txtWelcom->setFocus();
    // Without a source the boxes keep what they held, including texts typed before a Cancel.
    if (!m_valuesSource)
        return;
    // The source is asked at every show, so values applied elsewhere since the last show appear.
    const SetupValues values = m_valuesSource();
    m_txtWelcom->setText(QString::fromLatin1(values.Welcome));
    m_txtPort->setText(QString::fromLatin1(values.Port));
    m_txtPassword->setText(QString::fromLatin1(values.Password));
    m_txtSMTP->setText(QString::fromLatin1(values.SmtpServer));
    m_txtMailKeyword->setText(QString::fromLatin1(values.MailKeyword));
    m_txtMailto->setText(QString::fromLatin1(values.MailTo));
}
