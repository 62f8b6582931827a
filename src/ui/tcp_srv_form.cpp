/*
 * Builds the main window in code: a 29-pixel bar holding Setup and Help over the activity log,
 * with the core's log and error signals wired to AppendLog and ShowError. FormCreate loads the
 * settings and centres the window. The first show clears the placeholder text, titles the window
 * with the port and starts the core. Closing saves the settings, and a save that raises an error
 * keeps the window open. Handlers run through RunGuarded, which turns a std::exception into the
 * error box.
 */
#include "ui/tcp_srv_form.h"

#include "core/error_text.h"
#include "core/server_core.h"
#include "ui/setup_flow.h"
#include "ui/tfrm_config.h"
#include "ui/window_font.h"
#include "ui/window_text.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The Setup button's 17 x 16 picture: a small gear.
QIcon SetupIcon()
{
    QPixmap picture(17, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moves the origin to the middle of the 17 x 16 picture; each tooth is drawn upright at the
    // top and the painter then turns 45 degrees, so eight turns make the full 360.
    painter.translate(8.5, 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x40, 0x40, 0x40));
    for (int i = 0; i < 8; ++i) {
        painter.drawRect(QRectF(-1.5, -7.5, 3, 4));
        painter.rotate(45);
    }
    painter.drawEllipse(QPointF(0, 0), 5, 5);
    painter.setBrush(QColor(0xd0, 0xd0, 0xd0));
    painter.drawEllipse(QPointF(0, 0), 2, 2);
    return QIcon(picture);
}

// Holds the log's repainting for one call and resumes it however the call ends.
class UpdatesHeld
{
public:
    explicit UpdatesHeld(QWidget *widget) : m_widget(widget) { m_widget->setUpdatesEnabled(false); }
    ~UpdatesHeld() { m_widget->setUpdatesEnabled(true); }
    UpdatesHeld(const UpdatesHeld &) = delete;
    UpdatesHeld &operator=(const UpdatesHeld &) = delete;

private:
    QWidget *m_widget;
};

} // namespace

TTcpSrvForm::TTcpSrvForm(const QString &iniPath, const QByteArray &defaultPassword, QWidget *parent)
    : QMainWindow(parent)
    , m_core(new ServerCore(this))
{
    setWindowTitle(QStringLiteral("Home Automation Server"));
    setWindowIcon(QIcon(QStringLiteral(":/ha-server.png")));
    setFont(WindowFont());

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *panel1 = new QFrame(central);
    panel1->setObjectName(QStringLiteral("Panel1"));
    panel1->setFrameShape(QFrame::StyledPanel);
    panel1->setFixedHeight(29);
    m_speedButton1 = new QToolButton(panel1);
    m_speedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    m_speedButton1->setText(QStringLiteral("Setup"));
    m_speedButton1->setToolTip(QStringLiteral("Setup"));
    m_speedButton1->setIcon(SetupIcon());
    m_speedButton1->setIconSize(QSize(17, 16));
    m_speedButton1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_speedButton1->setAutoRaise(true);
    m_speedButton1->setGeometry(3, 2, 60, 25);
    m_bitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogHelpButton),
                                QStringLiteral("&Help"), panel1);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    m_bitBtn1->setGeometry(65, 2, 55, 25);
    layout->addWidget(panel1);

    m_displayMemo = new QPlainTextEdit(central);
    m_displayMemo->setObjectName(QStringLiteral("DisplayMemo"));
    m_displayMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_displayMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_displayMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_displayMemo->setPlainText(QStringLiteral("DisplayMemo"));
    layout->addWidget(m_displayMemo, 1);
    setCentralWidget(central);

    // For a main window resize sets the client area: 317 - 309 leaves 8 pixels for the side edges,
    // and 279 - 252 leaves 27 for the caption and bottom edge.
    resize(309, 252);              // the client area of the designed 317 x 279 window

    connect(m_speedButton1, &QToolButton::clicked, this, &TTcpSrvForm::SpeedButton1Click);
    connect(m_bitBtn1, &QPushButton::clicked, this, &TTcpSrvForm::BitBtn1Click);
    connect(m_core, &ServerCore::LogAppended, this, &TTcpSrvForm::AppendLog);
    connect(m_core, &ServerCore::ErrorRaised, this, &TTcpSrvForm::ShowError);

    // Runs outside RunGuarded, so an error from loading the settings leaves the constructor.
    FormCreate(iniPath, defaultPassword);
}

TTcpSrvForm::~TTcpSrvForm() = default;

void TTcpSrvForm::FormCreate(const QString &iniPath, const QByteArray &defaultPassword)
{
    m_core->LoadSettings(iniPath, defaultPassword);
    // Without a primary screen the zero rectangle gives (0 - 317) / 2 = -158 and (0 - 279) / 2 =
    // -139; on a 1920 x 1080 screen the window goes to 801, 400.
    const QRect screen = QGuiApplication::primaryScreen()
        ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 0, 0);
    const int top = CentredOrigin(screen.height(), kOuterHeight);
    const int left = CentredOrigin(screen.width(), kOuterWidth);
    move(left, top);
}

void TTcpSrvForm::CreateSetupDialog()
{
    m_frmConfig = new TFrmConfig(this);
    m_setup = new SetupFlow(m_core, this, m_frmConfig, this);
}

void TTcpSrvForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The guard sends an error from FormShow, such as the core failing to start, to the error box
    // instead of letting it leave the event handler.
    RunGuarded([this] { FormShow(); });
}

void TTcpSrvForm::FormShow()
{
    if (m_initialized)
        return;
    // Set before Start, so a start that fails is not retried on a later show.
    m_initialized = true;
    m_displayMemo->clear();
    // The memo now holds one empty block; clearing the flag makes the first entry fill that block
    // rather than follow a blank line.
    m_logHasLines = false;
    setWindowTitle(QStringLiteral("Home Automation: ") + QString::fromLatin1(m_core->Settings().Port));
    m_core->Start();
}

void TTcpSrvForm::closeEvent(QCloseEvent *event)
{
    // FormClose: the settings are saved, and a failed save keeps the window open.
    if (RunGuarded([this] { m_core->SaveSettings(); }))
        event->accept();
    else
        event->ignore();
}

void TTcpSrvForm::AppendLog(const QByteArray &text)
{
    UpdatesHeld held(m_displayMemo);
    QTextDocument *log = m_displayMemo->document();
    // At 201 lines the 50 oldest go, leaving 151, and the entry makes 152; at 200 lines nothing is
    // deleted and the entry makes 201.
    const int deletions = LogLinesToDelete(LogLineCount());
    if (deletions > 0) {
        QTextCursor cursor(log);
        cursor.movePosition(QTextCursor::Start);
        // Moving 50 blocks forward from the start, with the anchor kept, selects the first 50
        // lines with their breaks, so the 51st becomes the first.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, deletions);
        cursor.removeSelectedText();
    }
    QTextCursor cursor(log);
    cursor.movePosition(QTextCursor::End);
    if (m_logHasLines)
        cursor.insertBlock();
    // Line feeds in the text become separate blocks, which is why one entry can count as several
    // lines.
    cursor.insertText(QString::fromLatin1(text));
    m_logHasLines = true;
    // Keeps the newest entry in view.
    m_displayMemo->verticalScrollBar()->setValue(m_displayMemo->verticalScrollBar()->maximum());
}

// blockCount is at least 1 even for an empty document, so the flag is what tells no lines apart
// from one empty line.
int TTcpSrvForm::LogLineCount() const
{
    // An empty entry is a line too, though it leaves the document looking empty.
    return m_logHasLines ? m_displayMemo->document()->blockCount() : 0;
}

void TTcpSrvForm::ShowError(const QString &message)
{
    // The box's title is the program file's name as ApplicationTitle shapes it.
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(QCoreApplication::applicationFilePath()),
                    ErrorBoxText(message), QMessageBox::Ok, this);
    box.exec();
}

void TTcpSrvForm::BitBtn1Click()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"),
                    QStringLiteral("HA Server\n"
                                   "Home automation server, version " HA_VERSION "\n"
                                   "Relays TCP clients to the controller on the serial port."),
                    QMessageBox::Ok, this);
    box.exec();
}

void TTcpSrvForm::SpeedButton1Click()
{
    // Before CreateSetupDialog there is no flow, and the click does nothing.
    if (m_setup)
        RunGuarded([this] { m_setup->SpeedButton1Click(); });
}

template <typename Handler>
bool TTcpSrvForm::RunGuarded(Handler handler)
{
    // Only std::exception and its subclasses are caught; the result tells whether the handler
    // finished, which closeEvent uses to accept or ignore the close.
    try {
        handler();
        return true;
    } catch (const std::exception &error) {
        ShowError(QString::fromLocal8Bit(error.what()));
    }
    return false;
}
