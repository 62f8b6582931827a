#include "serial/serial_port.h"

#include "serial/serial_device.h"

#include <QSerialPort>

#include <cerrno>

struct SerialPort::Device
{
    QSerialPort *port = nullptr;

    // In raw mode: no byte is translated, and none but XON and XOFF under their own flow
    // control is given a meaning.
    void SetLine(const SerialLineSettings &line)
    {
        static constexpr QSerialPort::Parity kParity[] = {QSerialPort::NoParity, QSerialPort::EvenParity,
                                                          QSerialPort::OddParity, QSerialPort::MarkParity,
                                                          QSerialPort::SpaceParity};
        static constexpr QSerialPort::FlowControl kFlow[] = {QSerialPort::NoFlowControl, QSerialPort::HardwareControl,
                                                             QSerialPort::SoftwareControl};
        port->setBaudRate(line.Speed);
        port->setDataBits(QSerialPort::DataBits(line.DataBits));
        port->setParity(kParity[int(line.Parity)]);
        port->setStopBits(line.StopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
        port->setFlowControl(kFlow[int(line.Flow)]);
    }
};

SerialPort::SerialPort(qint64 inputBufferSize, qint64 outputBufferSize, QObject *parent)
    : QObject(parent)
    , m_device(std::make_unique<Device>())
{
    // The driver keeps an output queue of its own size.
    Q_UNUSED(outputBufferSize);
    m_device->port = new QSerialPort(this);
    // QSerialPort reads ahead of Read; bounding its buffer leaves a flood in the driver.
    m_device->port->setReadBufferSize(inputBufferSize);
    connect(m_device->port, &QSerialPort::readyRead, this, &SerialPort::ReadyRead);
    // A vanished device makes QSerialPort's read notifier fire without end until the
    // device is released, which may only happen outside QSerialPort's own handlers.
    connect(m_device->port, &QSerialPort::errorOccurred, this, &SerialPort::ErrorOccurred);
}

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const QString &device, const SerialLineSettings &line, QByteArray *why)
{
    QSerialPort *port = m_device->port;
    if (port->isOpen())
        return false;
    const QString location = serial_device::SystemLocation(device);
    // Kept alive across QSerialPort's open: see OpenProbe.
    const serial_device::OpenProbe probe(location);
    if (!probe.DeviceFree()) {
        if (why)
            *why = probe.Problem();
        return false;
    }
    port->setPortName(location);
    // QSerialPort fails the open when the driver refuses a setting. The device is opened
    // on the line every driver takes, then asked for the one set, whose refusals leave the
    // port open on what the driver kept.
    m_device->SetLine(SerialLineSettings());
    if (!port->open(QIODevice::ReadWrite)) {
        if (why)
            *why = port->errorString().toLocal8Bit();
        return false;
    }
    if (!serial_device::TakeAdvisoryLock(port->handle())) {
        Close();
        if (why)
            *why = serial_device::OpenFailure(EBUSY);
        return false;
    }
    m_device->SetLine(line);
    if (line.Flow == SerialFlow::XonXoff)
        serial_device::ResumeOnXonAlone(port->handle());
    // A pseudo-terminal, or a bare three-wire adapter, refuses the modem lines: the port
    // works all the same, so these results are not looked at.
    port->setDataTerminalReady(true);
    if (line.Flow != SerialFlow::RtsCts)
        port->setRequestToSend(true);
    port->clear(QSerialPort::AllDirections);
    port->clearError();
    return true;
}

void SerialPort::Close()
{
    QSerialPort *port = m_device->port;
    if (!port->isOpen())
        return;
    serial_device::LeaveExclusiveMode(port->handle());
    port->close();
}

bool SerialPort::IsOpen() const
{
    return m_device->port->isOpen();
}

qint64 SerialPort::Read(char *data, qint64 size)
{
    return qMax<qint64>(m_device->port->read(data, size), 0);
}

qint64 SerialPort::BytesAvailable() const
{
    return m_device->port->bytesAvailable();
}

// Straight to the descriptor rather than through QSerialPort's buffer: "taken" then means
// taken by the driver, and no QSerialPort signal can fire in between.
qint64 SerialPort::WriteNow(const char *data, qint64 size)
{
    if (!IsOpen())
        return 0;
    return serial_device::WriteNow(m_device->port->handle(), data, size);
}

qint64 SerialPort::OutputQueued() const
{
    if (!IsOpen())
        return 0;
    return serial_device::OutputQueued(m_device->port->handle());
}

const char *SerialPort::GoneReason()
{
    if (!IsOpen())
        return nullptr;
    return serial_device::GoneReason(m_device->port->handle());
}
