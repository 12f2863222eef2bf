#pragma once
// The links of one device and the connection limits of TTetheringLimits, one rule
// for every kind of link (tethering sessions, line peers): a device keeps at most
// its share, its oldest links going first, and a full server closes the link idle
// longest. A link type gives via(), peer() and idleMs(); its list is in arrival order.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace tethering {

// The links of peer over via, oldest first.
template <typename Link> QList<Link*> linksOf(const QList<Link*>& links, const QString& via, const QString& peer)
{
    QList<Link*> same;
    for (Link* l : links) {
        if (l->via() == via && l->peer() == peer)
            same.append(l);
    }
    return same;
}

// The links of peer (over via) that make room for its new one: its oldest, so that
// `perDevice` remain with the new one. None for an unknown peer.
template <typename Link>
QList<Link*> beyondDeviceShare(const QList<Link*>& links, const QString& via, const QString& peer, int perDevice)
{
    if (peer.isEmpty())
        return {};
    const QList<Link*> same = linksOf(links, via, peer);
    const qsizetype over = same.size() - qMax(1, perDevice) + 1;
    return over > 0 ? same.first(over) : QList<Link*> {};
}

// The link idle longest (the earliest of equals); links is not empty.
template <typename Link> Link* idlest(const QList<Link*>& links)
{
    Link* found = links.first();
    for (Link* l : links) {
        if (l->idleMs() > found->idleMs())
            found = l;
    }
    return found;
}

} // namespace tethering
