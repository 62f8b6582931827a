#pragma once

// The controller on MQTT: a fresh ha-serverd, the pty as its COM1, joins a Mosquitto broker
// the tool starts on loopback, and the tool plays both the controller (the pty's master
// side) and a client of that broker, which publishes on <TOPIC>/tx and subscribes to
// <TOPIC>/rx. Every wait has a deadline and every loop a count and a time limit.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

class TempDirectory;
struct RawPty;

// A burst of lines one way: how many were sent, how many arrived in order and unchanged,
// and at what rate.
struct MqttBurst {
    int sent = 0;
    int arrived = 0;
    int altered = 0;                // arrived, but not the line that was due
    double seconds = 0;             // from the first send to the last arrival
    double perSecond = 0;           // arrived / seconds
};

struct MqttFigures {
    std::string skipped;            // why the MQTT rows are left out; empty when measured
    std::string broker;             // "mosquitto 2.0.11"
    std::vector<double> txLatencyUs;    // a tx message until its line is at the pty
    std::vector<double> rxLatencyMs;    // a controller line until it arrives from rx
    MqttBurst tx, rx;
    int exitStatus = -1;            // the server's, on SIGTERM
};

// Starts `brokerProgram` (mosquitto) and a server from `serverProgram` with [MQTT] BROKER
// set to it, waits for "MQTT connected to 127.0.0.1:PORT" in the server's log, measures,
// and stops both. Whatever fails leaves only `skipped` set, saying why; `say` hears each
// step as it begins.
MqttFigures MeasureMqtt(const std::string &serverProgram, const std::string &brokerProgram,
                        const TempDirectory &directory, const RawPty &pty, std::mt19937_64 &random,
                        const std::function<void(const std::string &)> &say);
