#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, running in its own
// thread so it keeps serving while the test's thread waits. Serves fixed bodies,
// records every request, and breaks answers on purpose where a route says so: it can
// accept a request and never answer it, close or reset the connection mid-body, stall
// mid-body, or send more than it declares.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <utility>

class HttpTestServerWorker;

class HttpTestServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
    };

    enum class Fault {
        None,
        Hang, // reads the request, then sends nothing, keeping the connection open
        CloseMid, // Content-Length of the whole body, `cut` bytes of it, then FIN
        ResetMid, // the same, then RST
        StallMid, // Content-Length of the whole body, `cut` bytes of it, then silence
        ShortLength, // Content-Length of `cut` bytes, the whole body sent anyway
        TrailingJunk, // the whole body, then bytes that look like the next answer
    };

    struct Route {
        Route(QByteArray body_ = {}, Fault fault_ = Fault::None, qint64 cut_ = 0, int status_ = 200)
            : body(std::move(body_))
            , fault(fault_)
            , cut(cut_)
            , status(status_)
        {
        }
        QByteArray body;
        Fault fault = Fault::None;
        qint64 cut = 0; // bytes of the body sent (close, reset, stall) or declared (short length)
        int status = 200;
        QByteArray location; // sent as the Location header (redirects)
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    quint16 port() const { return m_port; }
    QString url(const QString& path) const;

    void setResponse(const QString& path, const QByteArray& body, int status = 200);
    // Answers with status (302 by default) and the Location header.
    void setRedirect(const QString& path, const QByteArray& location, int status = 302);
    // Reads the request and then sends nothing, keeping the connection open.
    void setHang(const QString& path);
    void setRoute(const QString& path, const Route& route);
    // Replaces every route at once.
    void setRoutes(const QHash<QByteArray, Route>& routes);
    void remove(const QString& path);

    QList<Request> requests() const;
    int openConnections() const;
    // Answers broken on purpose so far (every fault but None).
    qint64 faultsServed() const;

    // For the server's thread.
    Route answer(const Request& r);
    void connectionsChanged(int delta);

private:
    QThread m_thread;
    HttpTestServerWorker* m_worker = nullptr;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QHash<QByteArray, Route> m_routes;
    QList<Request> m_requests;
    int m_open = 0;
    qint64 m_faults = 0;
};
