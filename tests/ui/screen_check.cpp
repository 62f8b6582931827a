#include "screen_check.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace {

// Pixels may differ this much per channel (anti-aliasing of a repaint) ...
constexpr int kChannelTolerance = 24;
// ... and this share of them may differ more (the text cursor's blink).
constexpr double kPixelTolerance = 0.005;

int ChannelDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// How many pixels of the two images differ beyond the channel tolerance; -1 when their
// sizes differ.
qsizetype DifferingPixels(const QImage &first, const QImage &second)
{
    if (first.size() != second.size())
        return -1;
    const QImage a = first.convertToFormat(QImage::Format_RGB32);
    const QImage b = second.convertToFormat(QImage::Format_RGB32);
    qsizetype count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *rowA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *rowB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            count += ChannelDistance(rowA[x], rowB[x]) > kChannelTolerance ? 1 : 0;
    }
    return count;
}

QImage ScreenRegionOf(QWidget *window)
{
    QScreen *screen = window->screen();
    const QPoint at = window->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
    return screen->grabWindow(0, at.x(), at.y(), window->width(), window->height()).toImage();
}

void SaveScreen(QWidget *window, const QString &name)
{
    if (name.isEmpty())
        return;
    QDir().mkpath(QStringLiteral(HA_SCREENSHOT_DIR));
    window->screen()->grabWindow(0).save(QStringLiteral(HA_SCREENSHOT_DIR "/") + name
                                         + QStringLiteral(".png"));
}

// The right end of the ink `label` draws when given all the room it wants: the same
// text, font, alignment and shortcut underline, in a label far wider than its own.
int InkRight(const QLabel *label)
{
    QWidget holder;
    auto *probe = new QLabel(label->text(), &holder);
    if (label->buddy())
        probe->setBuddy(new QLineEdit(&holder));
    probe->setFont(label->font());
    probe->setAlignment(label->alignment());
    probe->setIndent(label->indent());
    probe->setMargin(label->margin());
    probe->setTextFormat(label->textFormat());
    probe->resize(label->sizeHint().width() + 40, label->height());
    const QImage image = probe->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = image.pixel(image.width() - 1, 0);
    for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != background)
                return x + 1;
        }
    }
    return 0;
}

} // namespace

testing::AssertionResult ScreenShows(QWidget *window, const QString &name, int timeoutMs)
{
    if (!QTest::qWaitForWindowExposed(window, timeoutMs)) {
        SaveScreen(window, name);
        return testing::AssertionFailure() << name.toStdString() << ": never exposed";
    }
    QElapsedTimer clock;
    clock.start();
    qsizetype differing = -1;
    const qsizetype allowed = qsizetype(window->width() * window->height() * kPixelTolerance);
    // What the window renders against what the screen holds: the paint reaches the screen
    // some events after the expose, so the two are compared until they agree.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        differing = DifferingPixels(window->grab().toImage(), ScreenRegionOf(window));
        if (differing >= 0 && differing <= allowed)
            break;
        QTest::qWait(10);
    } while (clock.elapsed() < timeoutMs);
    SaveScreen(window, name);
    if (differing >= 0 && differing <= allowed)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << name.toStdString() << ": " << differing << " of "
                                       << window->width() * window->height()
                                       << " pixels on the screen differ from what the window renders";
}

testing::AssertionResult LabelsFit(QWidget *window)
{
    std::string problems;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        const std::string text = "\"" + label->text().toStdString() + "\" ";
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height())
                problems += text + "needs " + std::to_string(needed) + " px of height, has "
                    + std::to_string(label->height()) + "; ";
            continue;
        }
        const int ink = InkRight(label);
        if (ink > label->width())
            problems += text + "draws " + std::to_string(ink) + " px wide in a "
                + std::to_string(label->width()) + " px label; ";
    }
    if (problems.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << problems;
}
