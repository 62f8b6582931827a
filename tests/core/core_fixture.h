/*
 * Builds one ServerCore per test with the settings from login_steps.h, copies every LogAppended
 * line into m_log, and exposes the bound port for loopback clients. Tests then connect, wait on
 * log lines and count sessions through the helpers.
 */
#pragma once

#include "login_steps.h"
#include "loopback_client.h"
#include "core/server_core.h"
#include "sessions/tcp_server.h"
#include "wait_for.h"

#include <QList>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>

// A server core listening on a loopback port the system picks, with its log recorded.
// Its welcome and password are those of login_steps.h, so LogIn(m_port) gets a client in.
class CoreFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_core.Settings().Welcome = kWelcome;
        m_core.Settings().Password = kPassword;
        m_core.Settings().Port = "0";
        m_core.SetListenAddress("127.0.0.1");
        // Connected before StartServer so that the core's first line is caught. SetUp checks that
        // this line is the only one and then clears the log.
        QObject::connect(&m_core, &ServerCore::LogAppended,
                         [this](const QByteArray &text) { m_log.append(text); });
        m_core.StartServer();
        m_port = m_core.Server()->LocalPort();
        ASSERT_NE(m_port, 0);
        ASSERT_EQ(m_log, QList<QByteArray>{"Waiting for client..."});
        m_log.clear();
    }

    std::unique_ptr<LoopbackClient> Connect()
    {
        auto client = std::make_unique<LoopbackClient>(m_port);
        EXPECT_TRUE(client->IsConnected());
        return client;
    }

    // Counts exact matches only, so count 2 waits for two identical lines, such as two
    // disconnects.
    bool WaitLogged(const QByteArray &line, int count = 1, int timeoutMs = 5000)
    {
        return WaitFor([&] { return m_log.count(line) >= count; }, timeoutMs);
    }

    int ClientCount() const { return int(m_core.Server()->Clients().size()); }

    static QByteArray Disconnected() { return "Client disconnected: 127.0.0.1   Duration: 00:00:00"; }

    ServerCore m_core;
    QList<QByteArray> m_log;
    quint16 m_port = 0;
};
