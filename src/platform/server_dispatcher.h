#pragma once

#include <QAbstractEventDispatcher>

#include <memory>

// The event dispatcher the headless server runs on: the system's fastest for many sockets,
// or null to keep Qt's own (on Windows, and where the system refuses the fast one).
std::unique_ptr<QAbstractEventDispatcher> CreateServerEventDispatcher();
