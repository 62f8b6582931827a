#include "login_steps.h"

#include "qt_printers.h"

#include <gtest/gtest.h>

std::unique_ptr<LoopbackClient> LogIn(quint16 port, const char *source)
{
    auto client = std::make_unique<LoopbackClient>(port, true, 0, source);
    EXPECT_TRUE(client->IsConnected()) << "login on port " << port << ": no connection";
    // The prompt is awaited on its own, so a wrong welcome shows as that and not as a
    // failed login.
    EXPECT_TRUE(client->WaitReceived(kWelcomeAndPrompt))
        << "login on port " << port << ": received " << testing::PrintToString(client->Received());
    client->Send(kPassword + "\r\n");
    EXPECT_TRUE(client->WaitReceived(kLoggedIn))
        << "login on port " << port << ": received " << testing::PrintToString(client->Received());
    return client;
}
