#pragma once

// Files and their DACLs for the Windows tests of the settings and the service.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

inline QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline bool PutFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives the file or folder at `path` the protected DACL of `sddl` ("D:P(A;;FA;;;WD)").
inline bool SetDacl(const QString &path, const wchar_t *sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const bool set = ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
        && ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr)
            == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return set;
}

// The DACL of the file at `path` in SDDL ("D:P(A;;FA;;;SY)..."), or "<none>".
inline std::string DaclOf(const QString &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (::GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return "<none>";
    wchar_t *text = nullptr;
    std::string dacl = "<none>";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr))
        dacl = QString::fromWCharArray(text).toStdString();
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return dacl;
}
