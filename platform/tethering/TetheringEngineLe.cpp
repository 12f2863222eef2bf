// The engine's side of the LE way in: each phone is a remote manager with one
// profile under the companion's profile text, and each of its lines a received text.

#include "LeUartService.h"
#include "LinePeer.h"
#include "LinkContract.h"
#include "TetheringEngine.h"

#include <algorithm>

namespace tethering {

void Engine::startLe()
{
    if (m_le)
        return;
    m_le = new LeUartService(bluez(), this);
    connect(m_le, &LeUartService::peerJoined, this,
        [this](const QString& managerId, const QString& profileId, const QString&) {
            UiEvent e;
            e.kind = UiEvent::Kind::Profiles;
            e.managerId = managerId;
            // In the group of the profile we offer, as a line peer is.
            const auto local = std::find_if(
                m_profiles.cbegin(), m_profiles.cend(), [](const LocalProfile& p) { return p.announced(); });
            const QString group = local != m_profiles.cend() ? local->group : QString();
            e.profiles = {{managerId, profileId, QString::fromLatin1(contract::ClientProfileText), group,
                QString::fromLatin1(LinePeerProfileType), {QStringLiteral("BluetoothLE")}}};
            post(std::move(e));
        });
    connect(m_le, &LeUartService::lineReceived, this,
        [this](const QString& managerId, const QString& profileId, const QString& text) {
            // To the first profile we offer, as a text sent to it would go.
            const auto to = std::find_if(
                m_profiles.cbegin(), m_profiles.cend(), [](const LocalProfile& p) { return p.announced(); });
            if (to == m_profiles.cend())
                return;
            Incoming in;
            in.managerId = managerId;
            in.fromProfile = profileId;
            in.toProfile = to->id;
            in.description = QStringLiteral("Line");
            in.dataType = DataType::String;
            in.value = text;
            in.cost = text.size() * qsizetype(sizeof(QChar)) + 64;
            // The same budget for received texts as every other way in (the window is told once).
            if (!takeText(in.cost))
                return;
            deliver(std::move(in));
            flushDeliveries();
        });
    connect(m_le, &LeUartService::peerLeft, this, [this](const QString& managerId) {
        UiEvent e;
        e.kind = UiEvent::Kind::Left;
        e.managerId = managerId;
        post(std::move(e));
    });
    m_le->start();
}

} // namespace tethering
