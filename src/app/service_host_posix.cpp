#include "app/service_host.h"

std::optional<int> RunAsServiceWhenAsked(int /*argc*/, char ** /*argv*/, const char * /*usage*/)
{
    return std::nullopt;
}
