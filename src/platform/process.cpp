#include "platform/process.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

// GCC's and Clang's runtime on every system the program builds for, MinGW's included.
QByteArray TypeName(const std::type_info &type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return QByteArray(status == 0 && demangled ? demangled.get() : type.name());
}
