#include "serial/serial_device_windows.h"

#include <QLatin1Char>
#include <QLatin1String>

namespace serial_device {
namespace {

// The system's description of `error`, in UTF-8, without the line end it comes with.
QByteArray SystemText(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return "error " + QByteArray::number(quint32(error));
    QByteArray words = QString::fromWCharArray(text, int(length)).toUtf8();
    ::LocalFree(text);
    while (words.endsWith('\n') || words.endsWith('\r'))
        words.chop(1);
    return words;
}

} // namespace

QString SystemLocation(const QString &portName)
{
    if (portName.isEmpty() || portName.contains(QLatin1Char('\\')) || portName.contains(QLatin1Char('/')))
        return portName;
    return QLatin1String("\\\\.\\") + portName;
}

void SetLine(DCB &dcb, const SerialLineSettings &line, DWORD inputQueue)
{
    static constexpr BYTE kParity[] = {NOPARITY, EVENPARITY, ODDPARITY, MARKPARITY, SPACEPARITY};
    dcb.BaudRate = DWORD(line.Speed);
    dcb.ByteSize = BYTE(line.DataBits);
    dcb.Parity = kParity[int(line.Parity)];
    dcb.fParity = line.Parity != SerialParity::None;
    // Windows refuses two stop bits with five data bits; a UART sends one and a half then.
    dcb.StopBits = line.StopBits != 2 ? ONESTOPBIT : line.DataBits == 5 ? ONE5STOPBITS : TWOSTOPBITS;

    dcb.fBinary = TRUE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;

    const bool hardware = line.Flow == SerialFlow::RtsCts;
    const bool software = line.Flow == SerialFlow::XonXoff;
    dcb.fOutxCtsFlow = hardware;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = software;
    dcb.fInX = software;
    // Our own XOFF does not stop what we send: each direction holds back only the other.
    dcb.fTXContinueOnXoff = TRUE;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    dcb.XonLim = WORD(inputQueue / 4);
    dcb.XoffLim = WORD(inputQueue / 4);
}

QByteArray OpenFailure(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "does not exist";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // Serial devices are open to every user: a refusal means another program has it.
        return "busy: held by another program";
    default:
        return SystemText(error);
    }
}

const char *GoneReason(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return nullptr;
    case ERROR_INVALID_HANDLE:
        return "the device is no longer open";
    // What the drivers of a removed device answer, USB adapters' above all, and what a
    // device whose far side hung up does.
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_OPERATION_ABORTED:
        return "the device hung up";
    default:
        return "the device reports an error";
    }
}

} // namespace serial_device
