#pragma once

#include <string>

// The floor of this machine: the least a TCP-to-serial relay can do. One epoll loop, one
// client at a time (a new connection replaces the old one), bytes copied both ways
// unchanged with no logic, no log and no polling timer; what the serial side sends with no
// client connected is dropped. Runs until the process is ended; throws BenchError when the
// device cannot be opened.
//
// `listenFd` is a listening socket; `devicePath` is opened like a serial port (raw).
void RunFloorRelay(int listenFd, const std::string &devicePath);
