/*
 * Handles each decoded frame type after dispatch() has checked its state, and closes the
 * connection through failDecode() on any payload that does not decode. The handshake runs Hello,
 * which stores the peer's id and nonce, then PairRequest, which checks the password proof and
 * moves to Paired. Profiles and Connect then build m_links, the (peer profile, local profile)
 * pairs that Resource and stream frames must match. Streams live in m_streams from StreamBegin
 * through StreamChunk to StreamEnd, with their announced size reserved in the engine's budget.
 * Refusals that keep the connection go back as an unaccepted Ack or a non-fatal Error; protocol
 * violations call fail().
 */
#include "TetheringSession.h"

#include "FdStream.h"
#include "TetheringLog.h"

namespace tethering {

namespace {
// Counts refused streams too, since they stay in m_streams until their end.
constexpr int MaxOpenStreams = 2;
const QString NotConnected = QStringLiteral("profile not connected");
} // namespace

// --- Handlers: the state each needs is checked by dispatch() --------------------

void Session::onHello(const Frame& f)
{
    DecodeError error;
    auto m = decodeHello(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // Stored for onPairRequest(): the peer's id and nonce enter both proofs.
    m_peerId = m->managerId;
    m_peerText = m->managerText;
    m_peerNonce = m->nonce;
    m_state = State::AwaitPair;
}

void Session::onPairRequest(const Frame& f)
{
    DecodeError error;
    auto m = decodePairRequest(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // The proof binds the password to both nonces and both manager ids; the comparison takes the
    // same time wherever the bytes differ.
    const QByteArray expected = clientProof(m_engine->password(), m_nonce, m->nonce, m_engine->managerId(), m_peerId);
    if (!constantTimeEquals(expected, m->proof))
        return fail(ErrorCode::AuthFailed, QStringLiteral("wrong manager password"));
    // PairAccept goes out before Profiles, so the peer sees our proof first; only announced local
    // profiles are listed.
    PairAcceptMsg accept;
    accept.proof = serverProof(m_engine->password(), m_nonce, m->nonce, m_engine->managerId(), m_peerId);
    sendFrame(FrameType::PairAccept, encode(accept));
    m_state = State::Paired;
    QList<ProfileMsg> ours;
    for (const LocalProfile& p : m_engine->profiles()) {
        if (p.announced())
            ours.append({p.id, p.text, p.group, QStringLiteral("App"), true});
    }
    sendFrame(FrameType::Profiles, encode(ours));
    m_engine->sessionPaired(this);
}

void Session::onProfiles(const Frame& f)
{
    DecodeError error;
    auto m = decodeProfiles(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // The new list replaces the old one entirely. Example: links {(a,x),(b,y)} and a new list
    // holding only a leave {(a,x)}.
    m_peerProfiles = *m;
    // A profile the new list leaves out loses its links.
    QSet<QString> ids;
    for (const ProfileMsg& p : m_peerProfiles)
        ids.insert(p.id);
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (ids.contains(it->first))
            ++it;
        else
            it = m_links.erase(it);
    }
    m_engine->sessionProfiles(this);
}

void Session::onConnect(const Frame& f)
{
    DecodeError error;
    auto m = decodeConnect(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // Only profiles announced on either side connect: ours as our Profiles frame
    // listed them, the peer's as its latest Profiles frame did (hidden ones too).
    const LocalProfile* local = m_engine->profile(m->toProfile);
    const ProfileMsg* remote = nullptr;
    for (const ProfileMsg& p : m_peerProfiles) {
        if (p.id == m->fromProfile)
            remote = &p;
    }
    // These refusals are non-fatal Errors: the connection stays up and the peer may try again.
    if (!local || !local->announced())
        return sendError(ErrorCode::UnknownProfile, QStringLiteral("unknown profile \"%1\"").arg(m->toProfile));
    if (!remote)
        return sendError(
            ErrorCode::UnknownProfile, QStringLiteral("profile \"%1\" was not announced").arg(m->fromProfile));
    if (local->group != remote->group)
        return sendError(ErrorCode::GroupMismatch,
            QStringLiteral("profile group \"%1\" cannot connect to group \"%2\"").arg(remote->group, local->group));
    // Links are keyed (peer profile, local profile); Connected echoes the pair from our side,
    // local profile first.
    m_links.insert(qMakePair(m->fromProfile, m->toProfile));
    sendFrame(FrameType::Connected, encodeConnected({m->toProfile, m->fromProfile}));
}

void Session::onResource(const Frame& f)
{
    DecodeError error;
    auto m = decodeResource(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // Not linked: a refused Ack rather than an Error, so the connection goes on.
    if (!linked(m->fromProfile, m->toProfile))
        return sendFrame(FrameType::Ack, encode(AckMsg {m->seq, false, NotConnected}));
    // The charge is the payload plus 64, so a 1000-byte payload takes 1064 from the text budget;
    // running out is fatal.
    const qsizetype cost = f.payload.size() + 64;
    if (!m_engine->takeText(cost))
        return fail(ErrorCode::NoRoom,
            QStringLiteral("no room for more received texts (limit %1 bytes)").arg(m_engine->limits().textBytes));
    Incoming in;
    in.managerId = m_peerId;
    in.fromProfile = m->fromProfile;
    in.toProfile = m->toProfile;
    in.description = m->description;
    in.dataType = m->dataType;
    in.cost = cost;
    in.value = std::move(m->value);
    m_engine->deliver(std::move(in));
    // Taken: it is queued for the window, in order, and shown there.
    sendFrame(FrameType::Ack, encode(AckMsg {m->seq, true, {}}));
}

void Session::onStreamBegin(const Frame& f)
{
    DecodeError error;
    auto m = decodeStreamBegin(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // A duplicate seq or a third open stream is fatal.
    if (m_streams.contains(m->seq))
        return fail(ErrorCode::Malformed, QStringLiteral("stream %1 already open").arg(m->seq));
    if (m_streams.size() >= MaxOpenStreams)
        return fail(ErrorCode::TooLarge, QStringLiteral("more than %1 streams open at once").arg(MaxOpenStreams));
    InStream s;
    s.begin = *m;
    // An unlinked stream is still tracked: its chunks are counted and checked but not stored, and
    // its end gets a refused Ack.
    s.refused = !linked(m->fromProfile, m->toProfile);
    if (!s.refused) {
        // The announced size is held in the budget from now on (the decoder capped it).
        const auto size = qint64(m->size);
        if (!m_engine->reserveStream(size))
            return fail(ErrorCode::NoRoom,
                QStringLiteral("no room for a stream of %1 bytes (limit %2 bytes for all streams)")
                    .arg(size)
                    .arg(m_engine->limits().streamBytes));
        s.reserved = size;
        s.bytes.reserve(qsizetype(size)); // exact: appending never doubles it
    }
    m_streams.emplace(m->seq, std::move(s));
}

void Session::onStreamChunk(const Frame& f)
{
    DecodeError error;
    auto m = decodeStreamChunk(f.payload, error);
    if (!m)
        return failDecode(f, error);
    auto it = m_streams.find(m->seq);
    if (it == m_streams.end())
        return fail(ErrorCode::Malformed, QStringLiteral("chunk of unknown stream %1").arg(m->seq));
    // Refused streams count bytes too. Example: announced 1000, chunks of 600 then 500 reach 1100
    // and fail.
    it->received += quint64(m->data.size());
    if (it->received > it->begin.size)
        return fail(ErrorCode::Malformed, QStringLiteral("stream %1 longer than announced").arg(m->seq));
    if (!it->refused)
        it->bytes.append(m->data);
}

void Session::onStreamEnd(const Frame& f)
{
    DecodeError error;
    auto seq = decodeSeq(f.payload, error);
    if (!seq)
        return failDecode(f, error);
    auto it = m_streams.find(*seq);
    if (it == m_streams.end())
        return fail(ErrorCode::Malformed, QStringLiteral("end of unknown stream %1").arg(*seq));
    // Example: announced 1000 with only 600 received fails here. A complete stream leaves
    // m_streams before delivery, which frees a slot.
    if (it->received != it->begin.size)
        return fail(ErrorCode::Malformed, QStringLiteral("stream %1 shorter than announced").arg(*seq));
    InStream s = std::move(*it);
    m_streams.erase(it);
    if (s.refused)
        return sendFrame(FrameType::Ack, encode(AckMsg {*seq, false, NotConnected}));
    Incoming in;
    in.managerId = m_peerId;
    in.fromProfile = s.begin.fromProfile;
    in.toProfile = s.begin.toProfile;
    in.description = s.begin.description;
    in.isStream = true;
    in.session = m_id;
    in.seq = *seq;
    in.cost = s.bytes.size() + 64;
    // The reservation travels with the delivery, since closed() only releases streams still in
    // m_streams.
    in.reserved = s.reserved;
    in.streamBytes = std::move(s.bytes);
    // The Ack waits for the window's handler (the user answers the save dialog):
    // streamHandled() sends it. Until then we go on reading.
    m_engine->deliver(std::move(in));
}

void Session::onAck(const Frame& f)
{
    DecodeError error;
    auto m = decodeAck(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // An unknown seq is ignored, for example after cancelSend() removed it.
    auto it = m_pendingSends.find(m->seq);
    if (it != m_pendingSends.end()) {
        it->second->set_value({m->accepted ? SendStatus::Accepted : SendStatus::Refused, m->reason});
        m_pendingSends.erase(it);
    }
}

void Session::onPing(const Frame& f)
{
    DecodeError error;
    auto token = decodeSeq(f.payload, error);
    if (!token)
        return failDecode(f, error);
    sendFrame(FrameType::Pong, encodePong(*token));
}

void Session::onPong(const Frame& f)
{
    DecodeError error;
    // Only checks that the token decodes; receiving the frame already restarted m_lastReceived in
    // process().
    if (!decodeSeq(f.payload, error))
        failDecode(f, error);
}

void Session::onError(const Frame& f)
{
    DecodeError error;
    auto m = decodeError(f.payload, error);
    if (!m)
        return failDecode(f, error);
    qCInfo(lcTethering) << "peer reported error" << int(m->code) << m->text;
    // A non-fatal Error is only logged.
    if (m->fatal)
        m_stream->close(QStringLiteral("the peer reported: ") + m->text);
}

void Session::onBye(const Frame& f)
{
    PayloadReader r(f.payload); // Bye has no payload
    if (!r.finish())
        return failDecode(f, {r.fault(), r.error()});
    m_stream->close(QStringLiteral("the peer said goodbye"));
}

} // namespace tethering
