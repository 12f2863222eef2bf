/*
 * Creates a connected Unix socket pair, hands one end to the manager's sink and returns the other.
 */
#include "SocketPairTransport.h"

#include <sys/socket.h>

int SocketPairTransport::connect(tethering::PeerKind kind)
{
    if (!m_sink)
        return -1;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    m_sink->accept(sv[0], kind, name(), {});
    return sv[1];
}
