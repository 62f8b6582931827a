#pragma once

#include <exception>
#include <functional>
#include <stdexcept>

// Where an error raised inside the server's own event processing came from: an event of
// the listener (acceptance, login, admission, a close notice) or a client's line.
enum class EventSource { Server, Client };

// Receives every error an event of the listener or of a session raised; the one place
// such errors are reported. Must not throw.
using ErrorReporter = std::function<void(EventSource source, const std::exception &error)>;

// Runs `event`, the body of one event handler, so that no exception leaves it into the
// event loop: an error it raises goes to `report`. True when it ran to its end.
template <typename Event>
bool RunGuarded(const ErrorReporter &report, EventSource source, Event &&event)
{
    const auto tell = [&](const std::exception &error) {
        try {
            if (report)
                report(source, error);
        } catch (...) {
        }
    };
    try {
        event();
        return true;
    } catch (const std::exception &error) {
        tell(error);
    } catch (...) {
        tell(std::runtime_error("unknown error"));
    }
    return false;
}
