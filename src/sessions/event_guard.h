#pragma once

#include <exception>
#include <stdexcept>

// Where an error raised inside the server's own event processing came from: an event of
// the listener (acceptance, login, admission, a close notice) or a client's line.
enum class EventSource { Server, Client };

// Runs `event`, the body of one event handler, so that no exception leaves it into the
// event loop: an error it raises goes to `report(source, error)`, which must not throw.
// True when the event ran to its end.
template <typename Report, typename Event>
bool RunGuarded(Report &&report, EventSource source, Event &&event)
{
    const auto tell = [&](const std::exception &error) {
        try {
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
