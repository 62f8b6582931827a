#include "platform/process.h"

#include <malloc.h>

void ReleaseFreeMemory()
{
    // The C library's heap, which malloc and new draw on (not necessarily the process
    // heap): its free blocks are coalesced and large ones given back.
    ::_heapmin();
}

void RaiseDescriptorLimit()
{
    // Sockets are kernel handles, which have no per-process limit below what memory
    // allows: there is nothing to raise.
}

UniqueFd ReserveDescriptor()
{
    // With no limit to run into, there is nothing to hold back.
    return UniqueFd();
}

void IgnoreStraySignals()
{
    // Nothing to ignore: a send to a closed connection fails with an error instead of
    // raising a signal, and no other process can send this one a stray signal. Windows
    // ends a process through TerminateProcess, which nothing can catch, or through the
    // console's control events, which TerminationSignals turns into the save and exit.
}
