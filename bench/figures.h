#pragma once

// The measurements, each a bounded loop over one target through descriptors the caller
// owns: `client` a connected (for the server: logged-in) TCP socket, `master` the
// controller's side of the pty. Every wait has a deadline; a target that stops answering
// ends the figure with BenchError instead of hanging the run.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// What the serial side receives for a client's line "text\r\n": the server sends the text
// followed by LF CR; a relay passes the bytes unchanged.
enum class LineForward { LfCr, Unchanged };

// Client-to-serial latency, in microseconds: `count` lines sent one after the other, each
// timed from just before its send until its last byte has been read at the master.
std::vector<double> ClientToSerialLatency(int client, int master, LineForward forward, int count);

// Serial-to-client latency, in milliseconds: `count` short messages written at the
// master, each after a pause drawn evenly from [0, maxPauseNs) since the previous one
// arrived, so that the writes fall at every phase of a polling period; each timed from
// just before the write until its last byte has been read by the client.
std::vector<double> SerialToClientLatency(int client, int master, int count, int64_t maxPauseNs,
                                          std::mt19937_64 &random);

// Command round trip, in microseconds: `command` + CR LF sent, `reply` read in full.
std::vector<double> CommandRoundTrip(int client, const std::string &command,
                                     const std::string &reply, int count);

// Throughput client to serial, in KB/s (1 KB = 1,000 bytes), one sample per run: lines of
// 1,000 bytes written as fast as the socket takes them while the master is read, each run
// moving `bytesPerRun` (rounded to whole lines) and timed from its first send until all of
// it has been read at the master.
std::vector<double> ClientToSerialThroughput(int client, int master, int runs, size_t bytesPerRun,
                                             int64_t runLimitNs);

// Throughput serial to client, in KB/s, one sample per run: the master is kept at most
// 16 KiB ahead of the client; a run moves `bytesPerRun` and is timed from the first read
// that brought bytes to the last one, the bytes of that first read not counted, so a
// target that delivers in ticks is measured over whole tick periods.
std::vector<double> SerialToClientThroughput(int client, int master, int runs, size_t bytesPerRun,
                                             int64_t runLimitNs);

struct Cycles {
    std::vector<double> cycleUs;    // the duration of each completed cycle
    double perSecond = 0;           // completed cycles over the whole loop's time
    int refused = 0;                // cycles the target turned away (busy, in use)
};

// Full login cycles against the server: connect, `greeting` (welcome, LF CR, "Password:"),
// the password, "connected!" CR LF, "exit", the end of the connection, close. At most
// `maxCycles`, for at most `limitNs`.
Cycles LoginCycles(uint16_t port, const std::string &greeting, const std::string &password,
                   int maxCycles, int64_t limitNs);

// The relays' counterpart, which have no login: connect, end the sending side, read to the
// end, close. A cycle in which the target sends anything (a busy notice) counts as refused.
Cycles ConnectCloseCycles(uint16_t port, int maxCycles, int64_t limitNs);

// `count` connections to the server, each left at the password prompt once `greeting` has
// arrived, connected one after the other (the listen queue is short). Throws, closing
// those already open, when one fails.
std::vector<int> HoldAtPrompt(uint16_t port, const std::string &greeting, int count,
                              int64_t deadline);
void CloseAll(std::vector<int> &fds);
