#pragma once

// The web console: a fresh ha-serverd with [WEB] on loopback, the pty as its COM1; the tool
// plays the controller, a logged-in client and the browsers (see web_page.h). Every wait
// has a deadline and every loop a count.

#include "web_page.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

class ServerTarget;
class TempDirectory;
struct RawPty;

struct WebFile {
    std::string path;
    size_t raw = 0;                 // the body's bytes as sent
    size_t gzip = 0;                // the same, gzip -6
};

struct WebFigures {
    std::string skipped;            // why the web rows are left out; empty when measured
    // The page's first load: its four files one after the other, each on a connection of
    // its own, as often as the figure samples.
    std::vector<WebFile> files;
    size_t headBytes = 0;           // the four answers' status lines and headers
    bool compressedByServer = false;
    std::vector<double> loadMs;
    std::vector<double> rxMs;       // the controller's bytes until their rx frame on the page
    std::vector<double> rxBehindClientMs;   // that frame after the client had the same bytes
    std::vector<double> logUs;      // a client's line until its log frame on the page
    int64_t idleKiB = 0;            // [WEB] on, no page yet
    int64_t pagesKiB = 0;           // 10 pages open, the log having flowed to them
    // The server's relay figures again, with one signed-in page open and read.
    std::vector<double> toSerial, toClient, toSerialRate, toClientRate;
    double cpuOnLinesSeconds = 0;   // CPU time over all the client-to-serial samples
    int exitStatus = -1;            // the server's, on SIGTERM
};

// Before the server starts: [WEB] on 127.0.0.1 at a free port, which it returns.
uint16_t EnableWebConsole(ServerTarget &server);

// One signed-in page of the console at `port`, open and read on a thread of the tool's own
// as a browser would, until it goes.
class OpenPage
{
public:
    OpenPage(uint16_t port, int64_t deadline);

private:
    WebPage m_page;
    PageDrain m_drain;
};

// Starts a server from `program` with [WEB] set, measures and stops it. `relay` takes the
// server's relay figures through a logged-in client while one page is open (into
// `figures`' toClient, toSerialRate and toClientRate). What fails sets only `skipped`,
// saying why; `say` hears each step as it begins.
void MeasureWeb(const std::string &program, const TempDirectory &directory, const RawPty &pty,
                std::mt19937_64 &random, const std::function<void(const std::string &)> &say,
                const std::function<void(int client)> &relay, WebFigures &figures);
