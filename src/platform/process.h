#pragma once

#include <QByteArray>

#include <typeinfo>

// The name of a type as its source spells it, e.g. "ESocketException".
QByteArray TypeName(const std::type_info &type);

// Hands memory the allocator keeps free back to the system; after a crowd of connections
// has gone, the heap would otherwise keep its high-water mark for good.
void ReleaseFreeMemory();
