#include "process.h"

#include <cstdlib>
#include <cxxabi.h>
#include <malloc.h>
#include <memory>

QByteArray TypeName(const std::type_info &type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return QByteArray(status == 0 && demangled ? demangled.get() : type.name());
}

void ReleaseFreeMemory()
{
    ::malloc_trim(0);
}
