/*
 * Keeps an ordered list of keyed entries whose make and forget callbacks are driven by the watch's
 * appeared and vanished signals. Keys come from a counter starting at 1, so 0 never names an
 * entry. After BlueZ appears, setMade reports are counted and allMade fires once when every entry
 * is held again.
 */
#include "BluezRegistrations.h"

#include "BluezConnection.h"
#include "BluezWatch.h"

namespace bluez {

Registrations::Registrations(Watch* watch, QObject* parent)
    : QObject(parent)
{
    connect(watch, &Watch::appeared, this, &Registrations::onAppeared);
    connect(watch, &Watch::vanished, this, &Registrations::onVanished);
}

int Registrations::add(Entry entry)
{
    // Keys are never reused, so a stale key passed to setMade or remove matches nothing and is
    // ignored.
    const int key = m_nextKey++;
    m_items.append({key, std::move(entry), false});
    return key;
}

void Registrations::remove(int key)
{
    m_items.removeIf([key](const Item& i) { return i.key == key; });
}

Registrations::Item* Registrations::item(int key)
{
    for (Item& i : m_items) {
        if (i.key == key)
            return &i;
    }
    return nullptr;
}

void Registrations::setMade(int key, bool made)
{
    Item* i = item(key);
    if (!i)
        return;
    i->made = made;
    if (!made || !m_comingBack)
        return;
    // Compares counts: with three entries, allMade fires on the report that makes the third one
    // made.
    if (madeNames().size() == m_items.size()) {
        m_comingBack = false;
        qCInfo(lcBluez) << "all" << m_items.size() << "registrations are back:" << names();
        Q_EMIT allMade();
    }
}

QStringList Registrations::names() const
{
    QStringList out;
    for (const Item& i : m_items)
        out.append(i.entry.name);
    return out;
}

QStringList Registrations::madeNames() const
{
    QStringList out;
    for (const Item& i : m_items) {
        if (i.made)
            out.append(i.entry.name);
    }
    return out;
}

void Registrations::onVanished()
{
    m_comingBack = false;
    // A copy: an entry's handler may add or remove entries.
    const QList<Item> items = m_items;
    for (const Item& i : items) {
        // Each entry is looked up again because a handler may already have removed a later one,
        // which is then skipped.
        if (Item* live = item(i.key)) {
            live->made = false;
            if (i.entry.forget)
                i.entry.forget();
        }
    }
}

void Registrations::onAppeared()
{
    // Also clears m_comingBack and every made flag, so setMade counts only answers given to the
    // new owner.
    onVanished(); // the old BlueZ's registrations went with it, seen or not
    // With no entries, allMade is never emitted and m_comingBack stays false.
    if (m_items.isEmpty())
        return;
    qCInfo(lcBluez) << "BlueZ came: registering" << names();
    m_comingBack = true;
    const QList<Item> items = m_items;
    for (const Item& i : items) {
        if (item(i.key) && i.entry.make)
            i.entry.make();
    }
}

} // namespace bluez
