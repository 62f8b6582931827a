#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <ostream>
#include <utility>

// Shows texts readably in test failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Plays the operator at the modal windows a flow opens, one scripted step per window, in
// order. The flow runs nested event loops and returns only when they have all closed, so
// the steps are driven from a polling timer: each poll looks at the top modal window, and
// when the next step recognises it, posts that step's action as an event of its own (an
// action may open a further nested loop, inside which the polling goes on).
//
// A step that finds no window of its kind in time, or a window still open when no step is
// left, ends the script: every modal window is then rejected until the flow returns, so a
// test fails instead of hanging.
class ModalDriver
{
public:
    using Match = std::function<bool(QWidget *window)>;
    using Act = std::function<void(QWidget *window)>;

    // Adds a step named `name` (for failure reports).
    void Expect(QString name, Match match, Act act)
    {
        m_steps.push_back({std::move(name), std::move(match), std::move(act)});
    }

    // Runs `flow` and plays the steps while it runs. Returns what went wrong: the steps
    // left unplayed and any time-out; empty when every step was played.
    QStringList Run(const std::function<void()> &flow, int stepTimeoutMs = 5000)
    {
        m_problems.clear();
        m_aborted = false;
        m_pending = false;
        m_stepDeadline.setRemainingTime(stepTimeoutMs);
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [this, stepTimeoutMs] { Poll(stepTimeoutMs); });
        poll.start();
        flow();
        poll.stop();
        for (const Step &step : m_steps)
            m_problems << QStringLiteral("not played: ") + step.name;
        m_steps.clear();
        return m_problems;
    }

private:
    struct Step {
        QString name;
        Match match;
        Act act;
    };

    void Poll(int stepTimeoutMs)
    {
        QWidget *top = QApplication::activeModalWidget();
        if (m_aborted) {
            if (auto *dialog = qobject_cast<QDialog *>(top))
                dialog->reject();
            else if (top)
                top->close();
            return;
        }
        if (m_pending)
            return;
        if (!m_steps.empty() && top && top->isVisible() && m_steps.front().match(top)) {
            Step step = std::move(m_steps.front());
            m_steps.pop_front();
            m_pending = true;
            QTimer::singleShot(0, [this, act = std::move(step.act), window = QPointer<QWidget>(top)] {
                m_pending = false;
                if (window)
                    act(window);
            });
            m_stepDeadline.setRemainingTime(stepTimeoutMs);
            return;
        }
        // A window left open with no step for it fails the script as well.
        if ((top || !m_steps.empty()) && m_stepDeadline.hasExpired()) {
            m_problems << QStringLiteral("timed out waiting for %1; top modal window: %2")
                              .arg(m_steps.empty() ? QStringLiteral("the flow to end") : m_steps.front().name,
                                   top ? top->objectName() + QLatin1Char('/')
                                             + QLatin1String(top->metaObject()->className())
                                       : QStringLiteral("none"));
            m_aborted = true;
        }
    }

    std::deque<Step> m_steps;
    QStringList m_problems;
    QDeadlineTimer m_stepDeadline;
    bool m_pending = false;
    bool m_aborted = false;
};
