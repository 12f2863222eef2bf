#pragma once
// Everything a thread's parts keep registered with BlueZ (profiles, a GATT
// application, an advertisement), in one list: when BlueZ comes back, each is
// made again from it; when BlueZ goes, each forgets what it had made.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace bluez {

class Watch;

class Registrations : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString name; // for the log, and for tests
        // Registers with BlueZ (now or when its answer comes) and tells setMade.
        std::function<void()> make;
        // BlueZ is gone, and with it what was registered: forget it (no call).
        std::function<void()> forget;
    };

    explicit Registrations(Watch* watch, QObject* parent = nullptr);

    // The entry's owner makes it the first time. Returns the entry's key.
    int add(Entry entry);
    // The owner withdrew it and is going.
    void remove(int key);
    // What BlueZ said: the entry is registered (or no longer).
    void setMade(int key, bool made);

    // The names of the entries, and of those BlueZ holds now.
    QStringList names() const;
    QStringList madeNames() const;

Q_SIGNALS:
    // After BlueZ came back: every entry is registered again.
    void allMade();

private:
    struct Item {
        int key = 0;
        Entry entry;
        bool made = false;
    };
    void onAppeared();
    void onVanished();
    Item* item(int key);

    QList<Item> m_items;
    int m_nextKey = 1;
    bool m_comingBack = false; // made again after a return, not yet all there
};

} // namespace bluez
