#pragma once

#include "loopback_client.h"

#include <QByteArray>

#include <memory>

// What a client sees when it logs in to a server set up by the test fixtures, whose
// password is "secret" and whose welcome is "HA V0.9": the server's default welcome, so
// also what a server sends that was given none.
inline const QByteArray kWelcome = "HA V0.9";
inline const QByteArray kPassword = "secret";
// Follows whatever welcome the server has.
inline const QByteArray kPasswordPrompt = "\n\rPassword:";
inline const QByteArray kWelcomeAndPrompt = kWelcome + kPasswordPrompt;
// The server's answer to the right password.
inline const QByteArray kConnectedBanner = "connected!\r\n";
// Everything a client logged in with the right password has received.
inline const QByteArray kLoggedIn = kWelcomeAndPrompt + kConnectedBanner;

// Connects to 127.0.0.1:`port` (from `source` when given), waits for the prompt, answers
// with kPassword and waits for the banner: a client that can type commands, kLoggedIn
// read. A step that fails is reported as a test failure; the client is returned all the
// same.
std::unique_ptr<LoopbackClient> LogIn(quint16 port, const char *source = nullptr);
