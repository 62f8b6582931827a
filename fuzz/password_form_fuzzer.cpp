// Fuzzes the stored form of the server password (Scramble, Unscramble, IsStorablePassword).
//
// A password that the file cannot give back exactly locks the operator out at the next
// start, so every password that IsStorablePassword accepts must come back from Config.INI
// byte for byte, and the conversion itself must lose nothing for any bytes.
//
// Input layout: the password, all of it.

#include "fuzz_check.h"
#include "settings/password_form.h"
#include "settings/profile_document.h"

#include <cstddef>
#include <cstdint>

namespace {

// A file as the server leaves it, with a stored password already in place.
constexpr char kSavedFile[] = "[SERVER]\r\nWELCOME=HA V0.9\r\nPORT=8888\r\nPWD=\xf0\xe1\xf3\xf3\r\n"
                              "\r\n[SMTP]\r\nSERVER=\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray password(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray stored = Scramble(password);
    FUZZ_CHECK(stored.size() == password.size());
    FUZZ_CHECK_EQ(Unscramble(stored), password);
    FUZZ_CHECK_EQ(Scramble(Unscramble(password)), password);

    if (!IsStorablePassword(password))
        return 0;
    FUZZ_CHECK(ProfileDocument::IsRoundTripValue(stored));
    for (const QByteArray &file : {QByteArray(), QByteArray(kSavedFile)}) {
        ProfileDocument doc(file);
        FUZZ_CHECK(doc.Write("SERVER", "PWD", stored));
        const std::optional<QByteArray> read = ProfileDocument(doc.Bytes()).Read("SERVER", "PWD");
        FUZZ_CHECK(read.has_value());
        FUZZ_CHECK_EQ(Unscramble(*read), password);
    }
    return 0;
}
