#include "app/service_host.h"

#include "app/windows_service.h"

#include <cstring>

std::optional<int> RunAsServiceWhenAsked(int argc, char **argv, const char *usage)
{
    if (argc < 2 || std::strcmp(argv[1], "--service") != 0)
        return std::nullopt;
    return RunWindowsService(argc, argv, usage);
}
