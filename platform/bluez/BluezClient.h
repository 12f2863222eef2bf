#pragma once
// What the parts on one thread share to talk to BlueZ: the program's connection,
// the watch on BlueZ and the list of their registrations. Created on that thread.

#include "BluezConnection.h"
#include "BluezRegistrations.h"
#include "BluezWatch.h"

#include <QObject>

namespace bluez {

class Client : public QObject {
    Q_OBJECT
public:
    explicit Client(QObject* parent = nullptr)
        : QObject(parent)
        , m_watch(m_connection, this)
        , m_registrations(&m_watch, this)
    {
    }
    const Connection& connection() const { return m_connection; }
    Watch& watch() { return m_watch; }
    Registrations& registrations() { return m_registrations; }

private:
    Connection m_connection;
    Watch m_watch;
    Registrations m_registrations;
};

} // namespace bluez
