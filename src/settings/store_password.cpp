#include "settings/store_password.h"

#include "settings/password_form.h"
#include "settings/server_settings.h"

void StorePassword(const QString &iniPath, const QByteArray &password)
{
    ServerSettings settings;
    // The new password stands in for a missing one: a new file needs no other.
    LoadSettings(settings, iniPath, password);
    settings.Password = password;
    // Only a password every start gives back exactly.
    if (!IsStorablePassword(settings.Password))
        throw EIniFileException("Unable to write to " + iniPath.toStdString());
    SaveSettings(settings, SaveMode::WholeOrNothing);
}
