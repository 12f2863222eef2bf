/*
 * A local HTTP/1.1 server for tests that answers each request from a path-to-route table and can
 * inject faults into the answer. The public object owns a worker that lives on a thread of its
 * own: the constructor blocks until the worker listens on a free localhost port, and the
 * destructor blocks until the worker has aborted its sockets and been deleted on that thread. For
 * each connection the worker parses a request head, asks the owner for a route, and writes the
 * answer in pieces as the socket drains. The route table, the request log and the counters are
 * read and written from both threads under one mutex.
 */
#include "HttpTestServer.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// A request head that never ends is cut off here.
constexpr qsizetype MaxHeadSize = 64 * 1024;
// Large bodies are fed in pieces so the socket's buffer stays small.
constexpr qint64 WriteChunk = 1 << 18;
// pump stops writing once this many bytes wait in the socket, and each bytesWritten signal lets it
// go on.
constexpr qint64 MaxBuffered = 1 << 20;

HttpTestServer::Request parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    // The first line, such as "GET /a HTTP/1.1", is split on spaces; value() turns a missing part
    // into an empty array, and header lines with no colon, or a colon at the very start, are
    // skipped.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    HttpTestServer::Request req;
    req.method = first.value(0);
    req.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    return req;
}

// The bytes of one answer: the head with the declared length, then as much of the
// body as the route's fault lets through.
QByteArray answerBytes(const HttpTestServer::Route& r, bool head)
{
    using Fault = HttpTestServer::Fault;
    const qint64 size = r.body.size();
    // cut is held to the body's bounds: a cut of 50 on a 10-byte body becomes 10, and -3 becomes
    // 0.
    const qint64 cut = std::clamp<qint64>(r.cut, 0, size);
    // ShortLength declares only cut bytes yet falls through to the default case below, which sends
    // the whole body, so extra bytes follow the declared end.
    const qint64 declared = r.fault == Fault::ShortLength ? cut : size;
    // A status below 300 gets the reason "OK" and any other "Error"; a Location line is added only
    // when one is set.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + (r.status < 300 ? " OK" : " Error")
        + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(declared)
        + (r.location.isEmpty() ? QByteArray() : "\r\nLocation: " + r.location) + "\r\nConnection: keep-alive\r\n\r\n";
    // A HEAD answer is the head alone, still declaring the body's full length.
    if (head)
        return out;
    switch (r.fault) {
    case Fault::CloseMid:
    case Fault::ResetMid:
    case Fault::StallMid:
        // These three faults send only the first cut bytes; how the connection then ends is
        // decided in finishAnswer through Conn::after.
        return out + r.body.left(cut);
    case Fault::TrailingJunk:
        // What follows looks like the answer to the next request: a huge body that never comes.
        return out + r.body + "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\njunk";
    default:
        return out + r.body;
    }
}

} // namespace

class HttpTestServerWorker : public QObject {
public:
    explicit HttpTestServerWorker(HttpTestServer* owner)
        : m_owner(owner)
    {
    }

    quint16 listen()
    {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost, 0);
        // One newConnection signal may stand for several sockets, so the loop takes every pending
        // one.
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server->nextPendingConnection())
                serve(s);
        });
        return m_server->serverPort();
    }

    void stop()
    {
        // Every served socket is parented to the worker, so this finds and aborts each open
        // connection before the listener goes.
        for (QTcpSocket* s : findChildren<QTcpSocket*>())
            s->abort();
        delete m_server;
        m_server = nullptr;
    }

private:
    // Per-connection state, captured by the socket's three lambdas through a shared_ptr so it
    // lives as long as any of them does.
    struct Conn {
        QByteArray in;
        QByteArray out;
        qint64 sent = 0;
        HttpTestServer::Fault after = HttpTestServer::Fault::None;
        bool busy = false; // one answer at a time
        bool hung = false; // reads on, answers nothing more
        // Set by the first drop, after which signals are ignored and the open count is lowered
        // only once.
        bool gone = false;
    };
    using ConnPtr = std::shared_ptr<Conn>;

    void serve(QTcpSocket* s)
    {
        // Parenting to the worker lets stop() find the socket and deletes it with the worker if
        // drop never ran.
        s->setParent(this);
        m_owner->connectionsChanged(1);
        auto c = std::make_shared<Conn>();
        // The socket is the context of the read and write connections, so they end with it;
        // disconnected is tied to the worker instead.
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, c] { onRead(s, c); });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s, c] { pump(s, c); });
        QObject::connect(s, &QTcpSocket::disconnected, this, [this, s, c] { drop(s, c, false); });
    }

    void drop(QTcpSocket* s, const ConnPtr& c, bool reset)
    {
        // drop can be reached both from disconnected and from a fault, and the second call must
        // not lower the open count again.
        if (c->gone)
            return;
        c->gone = true;
        if (reset)
            s->abort();
        else
            s->disconnectFromHost();
        m_owner->connectionsChanged(-1);
        s->deleteLater();
    }

    void pump(QTcpSocket* s, const ConnPtr& c)
    {
        if (c->gone || !c->busy)
            return;
        // With an empty buffer and a 3 MiB answer, this writes 256 KiB pieces until 1 MiB is
        // queued, four pieces if nothing drains meanwhile, then waits for bytesWritten.
        while (c->sent < c->out.size() && s->bytesToWrite() < MaxBuffered) {
            const qint64 n = std::min<qint64>(WriteChunk, c->out.size() - c->sent);
            s->write(c->out.constData() + c->sent, n);
            c->sent += n;
        }
        if (c->sent < c->out.size())
            return;
        finishAnswer(s, c);
    }

    // The whole answer is written: end it the way the route's fault says.
    void finishAnswer(QTcpSocket* s, const ConnPtr& c)
    {
        switch (c->after) {
        case HttpTestServer::Fault::CloseMid:
        case HttpTestServer::Fault::ResetMid:
            // Once the kernel has it all; then a FIN or an RST after the last byte.
            if (s->bytesToWrite() == 0)
                drop(s, c, c->after == HttpTestServer::Fault::ResetMid);
            return;
        case HttpTestServer::Fault::StallMid:
            // busy stays true, so pump does nothing more, and hung makes onRead leave later
            // requests unanswered.
            c->hung = true;
            return;
        default:
            c->busy = false;
            c->out.clear();
            c->sent = 0;
            // Queued so the buffered request is handled after this signal returns instead of
            // inside pump.
            if (!c->in.isEmpty()) // a request that came while we answered
                QMetaObject::invokeMethod(
                    this, [this, s, c] { onRead(s, c); }, Qt::QueuedConnection);
            return;
        }
    }

    void onRead(QTcpSocket* s, const ConnPtr& c)
    {
        if (c->gone)
            return;
        // Data is drained even while hung or busy, so a pipelined request waits in the buffer.
        c->in += s->readAll();
        if (c->hung || c->busy)
            return;
        const qsizetype end = c->in.indexOf("\r\n\r\n");
        if (end < 0) {
            // More than 64 KiB with no blank line ends the connection with a reset.
            if (c->in.size() > MaxHeadSize)
                drop(s, c, true);
            return;
        }
        const HttpTestServer::Request req = parseHead(c->in.left(end));
        // Removes the head and its four-byte blank-line terminator, leaving whatever follows for
        // the next request.
        c->in.remove(0, end + 4);
        const HttpTestServer::Route r = m_owner->answer(req);
        // The owner has already logged the request; a Hang route writes nothing and leaves the
        // connection open.
        if (r.fault == HttpTestServer::Fault::Hang) {
            c->hung = true;
            return;
        }
        const bool head = req.method == "HEAD";
        c->out = answerBytes(r, head);
        // A HEAD answer ends normally whatever the route's fault, since no body bytes are sent.
        c->after = head ? HttpTestServer::Fault::None : r.fault;
        c->sent = 0;
        c->busy = true;
        pump(s, c);
    }

    HttpTestServer* m_owner;
    QTcpServer* m_server = nullptr;
};

HttpTestServer::HttpTestServer()
{
    // The worker has no parent, which moveToThread needs, and is moved before the thread starts.
    m_worker = new HttpTestServerWorker(this);
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    // BlockingQueuedConnection waits for listen(), so m_port is set before the constructor returns
    // and url() is usable at once.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
}

HttpTestServer::~HttpTestServer()
{
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            m_worker->stop();
            // The worker is deleted on its own thread before that thread is told to quit.
            delete m_worker;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QString HttpTestServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void HttpTestServer::setRedirect(const QString& path, const QByteArray& location, int status)
{
    Route r;
    r.status = status;
    r.location = location;
    setRoute(path, r);
}

void HttpTestServer::setResponse(const QString& path, const QByteArray& body, int status)
{
    // The braced values fill body, fault, cut and status in that order.
    setRoute(path, Route {body, Fault::None, 0, status});
}

void HttpTestServer::setHang(const QString& path)
{
    setRoute(path, Route {{}, Fault::Hang});
}

void HttpTestServer::setRoute(const QString& path, const Route& route)
{
    QMutexLocker lock(&m_mutex);
    // Keys are UTF-8 bytes and are matched byte for byte against the raw request path, query
    // included.
    m_routes.insert(path.toUtf8(), route);
}

void HttpTestServer::setRoutes(const QHash<QByteArray, Route>& routes)
{
    QMutexLocker lock(&m_mutex);
    m_routes = routes;
}

void HttpTestServer::remove(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_routes.remove(path.toUtf8());
}

QList<HttpTestServer::Request> HttpTestServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int HttpTestServer::openConnections() const
{
    QMutexLocker lock(&m_mutex);
    return m_open;
}

qint64 HttpTestServer::faultsServed() const
{
    QMutexLocker lock(&m_mutex);
    return m_faults;
}

HttpTestServer::Route HttpTestServer::answer(const Request& r)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(r);
    const auto it = m_routes.constFind(r.path);
    // Unknown paths are still logged and get a 404 with the body "not found".
    if (it == m_routes.constEnd())
        return Route {"not found", Fault::None, 0, 404};
    // Counts every faulted answer handed out, Hang included, each time the route is used.
    if (it->fault != Fault::None)
        ++m_faults;
    return *it;
}

void HttpTestServer::connectionsChanged(int delta)
{
    QMutexLocker lock(&m_mutex);
    m_open += delta;
}
