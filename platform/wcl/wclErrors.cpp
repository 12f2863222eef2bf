// The library's result codes: one table of texts, one table from BlueZ and
// D-Bus error names to codes.
#include "BluezBus.h"
#include "wclBluetooth.h"

#include <QHash>

namespace {

// Pairs a result code with its fixed English text; wclGetErrorMessage scans kTexts linearly for
// it.
struct CodeText {
    int code;
    const char* text;
};

// A code missing from this table, other than success, gets the text "Unknown error".
const CodeText kTexts[] = {
    {WCL_E_INTERNAL, "Internal driver error."},
    {WCL_E_FEATURE_NOT_SUPPORTED, "Feature is not supported."},
    {WCL_E_INVALID_ARGUMENT, "Invalid argument."},
    {WCL_E_TRANSPORT_NOT_AVAILABLE, "Specified transport is not available."},
    {WCL_E_BLUETOOTH_API_NOT_AVAILABLE, "Specified bluetooth API is not available."},
    {WCL_E_UNKNOWN_BLUETOOTH_API, "Unknown or unsupported Bluetooth API."},
    {WCL_E_DISCOVERING_ACTIVE, "Discovering operation is active."},
    {WCL_E_BLUETOOTH_STACK_NOT_RUNNING, "Bluetooth stack is not running."},
    {WCL_E_BLUETOOTH_RADIO_UNAVAILABLE, "Bluetooth radio is not available."},
    {WCL_E_BLUETOOTH_RADIO_NOT_READY, "Bluetooth radio is not ready."},
    {WCL_E_BLUETOOTH_DEVICE_NOT_FOUND, "Bluetooth device not found."},
    {WCL_E_BLUETOOTH_VALUE_NOT_AVAILABLE, "Requested value is not available."},
    {WCL_E_BLUETOOTH_OPERATION_IN_PROGRESS, "Operation is already in progress."},
    {WCL_E_BLUETOOTH_OPERATION_FAILED, "Bluetooth operation failed."},
    {WCL_E_BLUETOOTH_CONNECTION_FAILED, "Connection attempt failed."},
    {WCL_E_BLUETOOTH_ALREADY_PAIRED, "Device is already paired."},
    {WCL_E_BLUETOOTH_AUTHENTICATION_FAILED, "Authentication failed."},
    {WCL_E_BLUETOOTH_OPERATION_CANCELLED, "Operation was cancelled by user."},
    {WCL_E_BLUETOOTH_ACCESS_DENIED, "Access denied."},
    {WCL_E_BLUETOOTH_TIMEOUT, "Timeout."},
};

// The name is held by reference, so each entry refers to a bluez::error string rather than owning
// a copy of it.
struct ErrorName {
    const QString& name;
    int code;
    // The bus gave up waiting for the answer (our bound ran out), as opposed to
    // BlueZ answering with an error.
    bool noAnswer = false;
};

// Anything not listed is WCL_E_INTERNAL.
namespace e = bluez::error;
// Several names collapse onto one code; for example, Canceled and AuthenticationCanceled both
// yield OPERATION_CANCELLED. DBusNoReply and DBusTimeout are the only entries marked noAnswer.
// DBusTimedOut gives the same timeout code but counts as a reply from the other side.
const ErrorName kErrorNames[] = {
    // BlueZ
    {e::AlreadyExists, WCL_E_BLUETOOTH_ALREADY_PAIRED},
    {e::AuthenticationFailed, WCL_E_BLUETOOTH_AUTHENTICATION_FAILED},
    {e::AuthenticationCanceled, WCL_E_BLUETOOTH_OPERATION_CANCELLED},
    {e::Canceled, WCL_E_BLUETOOTH_OPERATION_CANCELLED},
    {e::AuthenticationRejected, WCL_E_BLUETOOTH_ACCESS_DENIED},
    {e::Rejected, WCL_E_BLUETOOTH_ACCESS_DENIED},
    {e::NotAuthorized, WCL_E_BLUETOOTH_ACCESS_DENIED},
    {e::NotPermitted, WCL_E_BLUETOOTH_ACCESS_DENIED},
    {e::AuthenticationTimeout, WCL_E_BLUETOOTH_TIMEOUT},
    {e::ConnectionAttemptFailed, WCL_E_BLUETOOTH_CONNECTION_FAILED},
    {e::NotConnected, WCL_E_BLUETOOTH_CONNECTION_FAILED},
    {e::InProgress, WCL_E_BLUETOOTH_OPERATION_IN_PROGRESS},
    {e::NotReady, WCL_E_BLUETOOTH_RADIO_NOT_READY},
    {e::Failed, WCL_E_BLUETOOTH_OPERATION_FAILED},
    {e::NotSupported, WCL_E_FEATURE_NOT_SUPPORTED},
    {e::NotAvailable, WCL_E_FEATURE_NOT_SUPPORTED},
    {e::InvalidArguments, WCL_E_INVALID_ARGUMENT},
    {e::InvalidLength, WCL_E_INVALID_ARGUMENT},
    {e::DoesNotExist, WCL_E_BLUETOOTH_DEVICE_NOT_FOUND},
    // D-Bus itself
    {e::DBusInvalidArgs, WCL_E_INVALID_ARGUMENT},
    {e::DBusPropertyReadOnly, WCL_E_FEATURE_NOT_SUPPORTED},
    {e::DBusNotSupported, WCL_E_FEATURE_NOT_SUPPORTED},
    {e::DBusUnknownProperty, WCL_E_FEATURE_NOT_SUPPORTED},
    {e::DBusUnknownInterface, WCL_E_BLUETOOTH_DEVICE_NOT_FOUND},
    {e::DBusUnknownObject, WCL_E_BLUETOOTH_DEVICE_NOT_FOUND},
    {e::DBusUnknownMethod, WCL_E_BLUETOOTH_DEVICE_NOT_FOUND},
    {e::DBusAccessDenied, WCL_E_BLUETOOTH_ACCESS_DENIED},
    {e::DBusNoReply, WCL_E_BLUETOOTH_TIMEOUT, true},
    {e::DBusTimeout, WCL_E_BLUETOOTH_TIMEOUT, true},
    {e::DBusTimedOut, WCL_E_BLUETOOTH_TIMEOUT},
    {e::DBusServiceUnknown, WCL_E_BLUETOOTH_STACK_NOT_RUNNING},
    {e::DBusNameHasNoOwner, WCL_E_BLUETOOTH_STACK_NOT_RUNNING},
    {e::DBusDisconnected, WCL_E_BLUETOOTH_STACK_NOT_RUNNING},
    {e::DBusNoServer, WCL_E_BLUETOOTH_STACK_NOT_RUNNING},
    {e::DBusNoMemory, WCL_E_INTERNAL},
};

// Builds the name-to-entry hash on the first call and only looks names up after that. A
// function-local static is initialised once, even when several threads make the first call
// together.
const ErrorName* findErrorName(const QString& errorName)
{
    static const QHash<QString, const ErrorName*> table = [] {
        QHash<QString, const ErrorName*> h;
        for (const ErrorName& entry : kErrorNames)
            h.insert(entry.name, &entry);
        return h;
    }();
    // An unknown name gives nullptr, which each caller must check for.
    return table.value(errorName, nullptr);
}

} // namespace

// The checks run in this order: unknown-property suffix, Spawn prefix, exact table entry, and
// finally WCL_E_INTERNAL. A name ending in the suffix therefore gives FEATURE_NOT_SUPPORTED
// without needing its own table entry.
int wcl::codeForDBusError(const QString& errorName)
{
    // dbusmock and some services answer "<interface>.UnknownProperty"
    if (errorName.endsWith(bluez::error::UnknownPropertySuffix))
        return WCL_E_FEATURE_NOT_SUPPORTED;
    // bluetoothd not running and its bus activation failed (seen on a system bus
    // without systemd, and with bluetooth.service stopped or masked): Spawn.ChildExited,
    // Spawn.ServiceNotFound, ...
    if (errorName.startsWith(bluez::error::DBusSpawnPrefix))
        return WCL_E_BLUETOOTH_STACK_NOT_RUNNING;
    // An exact, case-sensitive match against the table; any name that is not listed falls through
    // to WCL_E_INTERNAL.
    const ErrorName* entry = findErrorName(errorName);
    return entry ? entry->code : WCL_E_INTERNAL;
}

// Consults only the exact table, so a name matched by the suffix or prefix rule in
// codeForDBusError never counts as a missing answer.
bool wcl::isNoAnswer(const QDBusMessage& reply)
{
    // A normal reply, a signal or an invalid message is never treated as a missing answer.
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const ErrorName* entry = findErrorName(reply.errorName());
    return entry && entry->noAnswer;
}

// A normal reply means success. Any other non-error message type gives WCL_E_INTERNAL without a
// log line.
int wcl::codeForReply(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return WCL_E_SUCCESS;
    if (reply.type() != QDBusMessage::ErrorMessage)
        return WCL_E_INTERNAL;
    const int code = codeForDBusError(reply.errorName());
    // The warning fires whenever the result is WCL_E_INTERNAL. That includes DBusNoMemory, whose
    // table entry maps it to that code.
    if (code == WCL_E_INTERNAL)
        qCWarning(lcWcl) << "unmapped D-Bus error" << reply.errorName() << reply.errorMessage();
    return code;
}

// Two forms count as a missing property: an error name ending in the unknown-property suffix, or
// InvalidArgs whose message contains "No such property" in any case. Any other InvalidArgs is not
// a missing property.
bool wcl::isMissingProperty(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString name = reply.errorName();
    if (name.endsWith(bluez::error::UnknownPropertySuffix))
        return true;
    // BlueZ: InvalidArgs "No such property 'X'"
    return name == bluez::error::DBusInvalidArgs
        && reply.errorMessage().contains(QLatin1String("No such property"), Qt::CaseInsensitive);
}

// Success gives an empty string rather than a text, so callers such as wclShowError can tell that
// there is nothing to show.
QString wclGetErrorMessage(int Code)
{
    if (Code == WCL_E_SUCCESS)
        return QString();
    for (const CodeText& t : kTexts)
        if (t.code == Code)
            return QString::fromLatin1(t.text);
    return QStringLiteral("Unknown error");
}
