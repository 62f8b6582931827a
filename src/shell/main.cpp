// ha-server: relays TCP clients to a home-automation controller on a serial port.
#include "headless_console.h"
#include "server_core.h"
#include "server_settings.h"
#include "shell_text.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr char kWindowModule[] = "libha-server-window.so";

constexpr char kUsage[] =
    "Usage: ha-server [--headless]\n"
    "Relays TCP clients to a home-automation controller on a serial port.\n"
    "\n"
    "  --headless   run without a window; the activity log goes to standard output\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Settings live in Config.INI beside the program file. When it holds no password,\n"
    "HA_DEFAULT_PASSWORD must supply one.\n";

int RunHeadless(int argc, char **argv, const QByteArray &defaultPassword)
{
    // Qt's own poll loop rather than GLib's: GLib wakes its loop with a write for every
    // descriptor watch added or removed, a dozen system calls per connection, and adds
    // its locking to every wake-up. Nothing headless needs GLib's loop.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    ServerCore core;
    try {
        core.LoadSettings(IniPathBeside(QCoreApplication::applicationFilePath()), defaultPassword);
    } catch (const EMissingPassword &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    }
    HeadlessConsole console(&core);
    console.Start();
    return app.exec();
}

// Loads the window module from beside the program file and runs it. The program itself
// links no widget or GUI library: a headless server never maps them.
int RunWindow(int argc, char **argv, const QByteArray &defaultPassword)
{
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string module = length > 0 ? std::string(self, size_t(length)) : std::string(argv[0]);
    module = module.substr(0, module.rfind('/') + 1) + kWindowModule;
    void *handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    using RunFunction = int (*)(int, char **, const char *);
    const auto run = handle ? reinterpret_cast<RunFunction>(::dlsym(handle, "HaServerRunWindow")) : nullptr;
    if (!run) {
        std::fprintf(stderr, "ha-server: cannot load the window (%s); --headless runs without it\n",
                     ::dlerror());
        return 2;
    }
    return run(argc, argv, defaultPassword.constData());
}

} // namespace

int main(int argc, char **argv)
{
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("ha-server " HA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
            continue;
        }
        std::fprintf(stderr, "ha-server: unknown argument '%s'\n%s", argv[i], kUsage);
        return 2;
    }
    const QByteArray defaultPassword = qgetenv("HA_DEFAULT_PASSWORD");
    return headless ? RunHeadless(argc, argv, defaultPassword)
                    : RunWindow(argc, argv, defaultPassword);
}
