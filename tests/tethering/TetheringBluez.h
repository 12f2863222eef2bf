#pragma once
// The simulated BlueZ of the window's tethering tests (tethering window, line
// peers, LE): hci0 with BlueZ's tethering side (registered profiles, connections
// handed to them) and, on request, its LE side; and what those tests ask of it.
//
//   TetheringBluez bluez;
//   QVERIFY2(bluez.startTethering(), qPrintable(bluez.lastError()));
//   const QString phone = bluez.addPhone(QStringLiteral("00:11:22:33:44:55"));
//   RemoteClient c;
//   c.receiveFd(bluez.handOver(contract::TetheringServiceUuid, phone));

#include "SimulatedBluez.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QtDebug>

class TetheringBluez : public SimulatedBluez {
public:
    static inline const QString Hci0 = QStringLiteral("hci0");

    // A profile as our program registered it with BlueZ's ProfileManager1.
    using RegisteredProfile = Profile;

    // BlueZ with hci0 and its tethering side, and the LE side with le; false with lastError().
    bool startTethering(bool le = false)
    {
        if (!start() || addAdapter(Hci0).isEmpty()
            || !loadTemplate(sourceDir() + QStringLiteral("/templates/tethering.py")))
            return false;
        return !le || loadTemplate(sourceDir() + QStringLiteral("/templates/le.py"));
    }

    // A phone bonded with hci0 (its device path; empty on failure).
    QString addPhone(const QString& address, const QString& name = QStringLiteral("Phone"))
    {
        return addDevice(Hci0, address, {{QStringLiteral("Name"), name}, {QStringLiteral("Paired"), true}});
    }

    // A method of org.bluez.Mock, with a bound long enough for a loaded machine.
    QDBusMessage mock(const QString& method, const QVariantList& args = {})
    {
        return call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), method, args, 15000);
    }

    QList<RegisteredProfile> registeredProfiles() { return profiles(); }

    // BlueZ hands a new RFCOMM connection from device to our profile of uuid: the
    // Unix socket the phone's end waits at (RemoteClient/LinePhone::receiveFd), or empty.
    QString handOver(const QString& uuid, const QString& device)
    {
        const QDBusMessage r = call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"),
            QStringLiteral("NewProfileConnection"), {uuid, QVariant::fromValue(QDBusObjectPath(device))});
        if (r.type() != QDBusMessage::ReplyMessage) {
            qWarning() << "NewProfileConnection:" << r.errorMessage();
            return {};
        }
        return r.arguments().value(0).toString();
    }
};
