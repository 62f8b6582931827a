#include "settings/atomic_file.h"

#include <QDir>
#include <QRandomGenerator>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Readable and writable by the file's owner, the system and the administrators; nobody
// else, and nothing inherited from the folder (P: protected).
constexpr wchar_t kOwnerOnly[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

// A folder named as the file: "An operation is not supported on a directory."
// (ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack).
constexpr DWORD kIsFolder = 336;

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle Owned(HANDLE handle)
{
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The path as Windows takes it; a device's name ("NUL", "\\.\COM1") stays one.
std::wstring Wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

SysStatus LastFailed(const char *step)
{
    return SysStatus::Failed(step, int(::GetLastError()));
}

// The security descriptor a file the server creates gets; freed with LocalFree.
struct OwnerOnlyDescriptor {
    OwnerOnlyDescriptor()
    {
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1, &descriptor, nullptr);
    }
    ~OwnerOnlyDescriptor() { ::LocalFree(descriptor); }
    OwnerOnlyDescriptor(const OwnerOnlyDescriptor &) = delete;
    OwnerOnlyDescriptor &operator=(const OwnerOnlyDescriptor &) = delete;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

SysStatus WriteAll(HANDLE file, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = DWORD(std::min<qsizetype>(bytes.size() - done, 1 << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.constData() + done, chunk, &written, nullptr))
            return LastFailed("WriteFile");
        if (written == 0)
            return SysStatus::Failed("WriteFile", ERROR_DISK_FULL);
        done += written;
    }
    return SysStatus();
}

// The file a symbolic link (or a chain of them) ends at; `path` itself when it is none or
// cannot be followed, so that the save's own steps name what fails.
std::wstring FollowLinks(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    const UniqueHandle file = Owned(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return path;
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file.get(), final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
        if (n == 0)
            return path;
        if (n < final.size()) {
            final.resize(n);
            return final;
        }
        final.resize(n);
    }
}

// A new, empty file beside `target` that only this process has open, made with
// `security`; its name in `name`.
UniqueHandle CreateTemporaryBeside(const std::wstring &target, SECURITY_ATTRIBUTES *security, std::wstring &name)
{
    static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + L'.';
        for (int i = 0; i < 6; ++i)
            name += kLetters[QRandomGenerator::global()->bounded(int(std::size(kLetters) - 1))];
        UniqueHandle file = Owned(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file || ::GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return nullptr;
}

// Puts the written temporary file in the target's place: ReplaceFileW for a file that is
// there, so that it keeps its security, attributes and identity, and a plain move for one
// that is not, which keeps the temporary file's own security.
SysStatus PutInPlace(const std::wstring &temp, const std::wstring &target, bool targetThere)
{
    if (targetThere) {
        if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
            return SysStatus();
        const DWORD error = ::GetLastError();
        // The target went meanwhile, or was moved aside and the new file not put in its
        // place: nothing is left to keep, and the move below puts the new file there.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            return SysStatus::Failed("ReplaceFileW", int(error));
    }
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return LastFailed("MoveFileExW");
    return SysStatus();
}

bool IsEveryoneOrUsers(PSID sid)
{
    static constexpr WELL_KNOWN_SID_TYPE kOthers[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
    for (const WELL_KNOWN_SID_TYPE type : kOthers) {
        if (::IsWellKnownSid(sid, type))
            return true;
    }
    return false;
}

} // namespace

FileContent ReadFileIfThere(const QString &path)
{
    // Folders open too (backup semantics), so that one named as the file is told apart from
    // a file that may not be read.
    const UniqueHandle file = Owned(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {std::nullopt, SysStatus()};
        return {std::nullopt, SysStatus::Failed("open", int(error))};
    }
    // A device (COM1, NUL, CON) or a pipe opened without harm, but is never read: it may
    // never end or never answer.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return {std::nullopt, SysStatus::Failed("open", ERROR_INVALID_PARAMETER), true};
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return {std::nullopt, LastFailed("GetFileInformationByHandle")};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return {std::nullopt, SysStatus::Failed("read", kIsFolder)};
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
            return {std::nullopt, LastFailed("read")};
        if (n == 0)
            return {std::move(bytes), SysStatus()};
        bytes.append(buffer, n);
    }
}

SysStatus ReplaceFileAtomically(const QString &path, const QByteArray &bytes)
{
    const std::wstring target = FollowLinks(Wide(path));
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool targetThere = attributes != INVALID_FILE_ATTRIBUTES;
    if (!targetThere) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return SysStatus::Failed("GetFileAttributesW", int(error));
    } else {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return SysStatus::Failed("open", kIsFolder);
        // The read-only attribute is what Windows has for a file without write permission:
        // refused as such, even for an administrator.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return SysStatus::Failed("open", ERROR_ACCESS_DENIED);
        // Whether this user may write it at all, asked before anything is made beside it.
        const UniqueHandle probe = Owned(::CreateFileW(target.c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!probe)
            return LastFailed("open");
    }

    const OwnerOnlyDescriptor ownerOnly;
    if (!ownerOnly.descriptor)
        return LastFailed("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    SECURITY_ATTRIBUTES security {sizeof(SECURITY_ATTRIBUTES), ownerOnly.descriptor, FALSE};
    std::wstring temp;
    UniqueHandle file = CreateTemporaryBeside(target, &security, temp);
    if (!file)
        return LastFailed("CreateFileW");
    SysStatus status = WriteAll(file.get(), bytes);
    if (status.ok() && !::FlushFileBuffers(file.get()))
        status = LastFailed("FlushFileBuffers");
    if (!::CloseHandle(file.release()) && status.ok())
        status = LastFailed("CloseHandle");
    if (status.ok())
        status = PutInPlace(temp, target, targetThere);
    if (!status.ok())
        ::DeleteFileW(temp.c_str());
    return status;
}

// The DACLs of the file and its folder are not judged here (see the header).
std::string OthersMayChange(const QString &)
{
    return {};
}

QString SettingsFileTarget(const QString &path)
{
    return QString::fromStdWString(FollowLinks(Wide(path)));
}

bool OthersMayRead(const QString &path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<void, decltype(&::LocalFree)> freed(descriptor, &::LocalFree);
    if (!dacl)
        return true;                // no DACL: everyone may do everything
    // An entry that allows Everyone, Users or Authenticated Users to read counts, whatever
    // a deny entry may say: a warning too many rather than one too few.
    constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            continue;
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        if ((allowed->Mask & kReading) && IsEveryoneOrUsers(&allowed->SidStart))
            return true;
    }
    return false;
}
