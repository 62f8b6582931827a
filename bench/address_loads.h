#pragma once

// Loads from loopback addresses other than 127.0.0.1. The server spares 127.0.0.1 its
// per-address limits (EXEMPT in [LIMITS]), so a client that is to meet them binds another
// 127.x.y.z before it connects. Each loop is bounded in time and in count, and counts what
// happens instead of throwing: a connection closed at once is the server doing its job.

#include <cstdint>
#include <string>
#include <vector>

struct GuessCounts {
    int attempts = 0;   // connections tried
    int answered = 0;   // "Login incorrect" received
    int refused = 0;    // closed at once, nothing sent
    int other = 0;      // not connected, cut short, timed out, or the window ended first
};

// Connects from `source` to 127.0.0.1:port again and again for `windowNs`, at most
// `maxAttempts` times, and answers `wrongPassword` whenever `greeting` arrives. An answer
// that comes after the window is not counted.
GuessCounts WrongGuesses(uint16_t port, const std::string &source, const std::string &greeting,
                         const std::string &wrongPassword, int64_t windowNs, int maxAttempts);

struct FloodCounts {
    int attempts = 0;
    int connected = 0;  // the handshake completed (accepted or queued by the server)
    int failed = 0;     // no connection within the connect limit, or an error
};

// Opens connections from `source` to 127.0.0.1:port for `windowNs`, at most `maxAttempts`,
// a few in flight at a time, and closes each as soon as it is connected, unread; those
// still connecting when the window ends count as failed.
FloodCounts ConnectFlood(uint16_t port, const std::string &source, int64_t windowNs,
                         int maxAttempts);

struct PromptHolders {
    std::vector<int> held;  // connections at the prompt, `greeting` read
    int refused = 0;        // closed at once, nothing sent
    int other = 0;          // not connected, or neither prompt nor close by the deadline
};

// One connection from each of `sources`, opened one after the other, each awaited until it
// has the prompt or is closed.
PromptHolders HoldFromAddresses(uint16_t port, const std::string &greeting,
                                const std::vector<std::string> &sources, int64_t deadline);

// The counts as one line of text and back, for a loop run in a forked copy of the tool.
std::string ToText(const GuessCounts &counts);
std::string ToText(const FloodCounts &counts);
bool FromText(const std::string &text, GuessCounts &counts);
bool FromText(const std::string &text, FloodCounts &counts);

// In a forked copy of the tool, before its loop: the copies of the parent's sockets and of
// the pty would otherwise keep them open after the parent closes them.
void CloseInheritedDescriptors();
