#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>

#include <typeinfo>

// The name of a type as its source spells it, e.g. "ESocketException".
QByteArray TypeName(const std::type_info &type);

// Hands memory the allocator keeps free back to the system; after a crowd of connections
// has gone, the heap would otherwise keep its high-water mark for good.
void ReleaseFreeMemory();

// Raises the soft limit of open descriptors to the hard limit: a server's connections
// should not run out at an arbitrary default the hard limit allows past. Windows has no
// such limit: nothing happens there.
void RaiseDescriptorLimit();

// A descriptor held for later (of /dev/null): let go of it when a descriptor is needed
// while the process may have none left. Invalid when none could be had, and on Windows,
// where there is no limit to run into.
UniqueFd ReserveDescriptor();

// Signals nothing here asks for stop killing the process: SIGPIPE (every write copes
// with a reader that went away), and SIGUSR1, SIGUSR2 and SIGALRM, which a stray kill
// would otherwise turn into an end without the save. Windows has none of these.
void IgnoreStraySignals();

// For a window program, which Windows starts without a console: when it was started from a
// console with nothing redirected, its standard input, output and error become that
// console's, so that --help, --headless and the start's errors are seen where it was typed.
// Redirected streams are kept as given. Elsewhere nothing happens: a program has the
// terminal it was started from.
void UseParentConsole();
