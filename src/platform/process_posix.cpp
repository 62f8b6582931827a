#include "platform/process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <malloc.h>

void ReleaseFreeMemory()
{
    ::malloc_trim(0);
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

UniqueFd ReserveDescriptor()
{
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void IgnoreStraySignals()
{
    for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        ::signal(signal, SIG_IGN);
}

void UseParentConsole()
{
}
