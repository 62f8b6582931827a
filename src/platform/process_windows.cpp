#include "platform/process.h"

#include <cstdio>
#include <io.h>
#include <malloc.h>
#include <windows.h>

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

namespace {

// Points the C library's descriptor `fd`, its stream and the system's standard handle `which`
// at the console device `device`.
void ReopenOnConsole(FILE *stream, int fd, DWORD which, const char *device, const char *mode)
{
    if (!std::freopen(device, mode, stream))
        return;
    if (_fileno(stream) != fd)
        _dup2(_fileno(stream), fd);
    ::SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

} // namespace

void UseParentConsole()
{
    // A handle given by the parent (a pipe, a file, a console) is kept as it is.
    if (::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN
        || ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) != FILE_TYPE_UNKNOWN)
        return;
    // Started from Explorer or the Start menu: no console to write to.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    ReopenOnConsole(stdin, 0, STD_INPUT_HANDLE, "CONIN$", "r");
    ReopenOnConsole(stdout, 1, STD_OUTPUT_HANDLE, "CONOUT$", "w");
    ReopenOnConsole(stderr, 2, STD_ERROR_HANDLE, "CONOUT$", "w");
}
