/*
 * Drives a tethering client from tests while the client lives on a dedicated thread. The
 * constructor starts that thread and creates the client there. Every command then sends a lambda
 * through the mailbox, either waiting for it (run) or not (post). The client's signals are handled
 * on its own thread and recorded under a mutex into lists and counters, which the accessors copy
 * out to the test's thread. The destructor deletes the client on its thread before stopping the
 * thread, so the client's whole life runs there.
 */
#pragma once
// A companion client on a thread of its own, so the window's thread may block
// (SendString waits for the client's receipt) without starving the client.

#include "Mailbox.h"
#include "TetheringClient.h"

#include <QThread>
#include <functional>
#include <mutex>

class RemoteClient {
public:
    using Client = tethering::TetheringClient;

    explicit RemoteClient(const Client::Options& options = defaultOptions())
    {
        m_thread.setObjectName(QStringLiteral("remote-client"));
        // The mailbox is moved before the thread starts, so the very first run() already executes
        // on the new thread.
        m_mailbox.moveToThread(&m_thread);
        m_thread.start();
        // Creating the client inside run makes it belong to the client's thread, so its signals
        // are emitted and handled there.
        run([this, options] {
            m_client = new Client(options);
            QObject::connect(
                m_client, &Client::stringReceived, m_client, [this](const QString& description, const QString& text) {
                    std::lock_guard lock(m_mutex);
                    m_received.append({description, text});
                });
            QObject::connect(m_client, &Client::acknowledged, m_client, [this](quint32, bool accepted) {
                std::lock_guard lock(m_mutex);
                // The conditional yields one of two lvalues, so exactly one counter is
                // incremented: accepted acknowledgements in m_accepted, the rest in m_refused.
                ++(accepted ? m_accepted : m_refused);
            });
            QObject::connect(m_client, &Client::errorReceived, m_client, [this](int code, const QString& text, bool) {
                std::lock_guard lock(m_mutex);
                m_errors.append({code, text});
            });
            QObject::connect(m_client, &Client::closed, m_client, [this](const QString& reason) {
                std::lock_guard lock(m_mutex);
                // An empty reason is stored as "closed", so a non-empty closedReason() always
                // means the link was closed.
                m_closedReason = reason.isEmpty() ? QStringLiteral("closed") : reason;
            });
        });
    }
    ~RemoteClient()
    {
        // The client is deleted on its own thread, and before quit(), while the thread's event
        // loop can still serve the mailbox call.
        run([this] { delete m_client; });
        m_thread.quit();
        m_thread.wait();
    }

    static Client::Options defaultOptions()
    {
        Client::Options o;
        // Every client built from these options, including those built by options(), sends
        // keep-alives every 200 ms.
        o.keepAliveMs = 200;
        return o;
    }
    static Client::Options options(
        const QString& profileText, const QString& group = QStringLiteral("quillmarsh"), const QString& password = {})
    {
        Client::Options o = defaultOptions();
        o.profileText = profileText;
        o.group = group;
        o.password = password;
        return o;
    }

    // Runs f on the client's thread and waits for it.
    void run(const std::function<void()>& f) { m_mailbox.call(f); }

    // Runs f on the client's thread without waiting.
    void post(std::function<void(Client*)> f)
    {
        // m_client is read when the lambda runs on the client's thread, not when post is called.
        m_mailbox.post([this, f = std::move(f)] { f(m_client); });
    }

    bool open(int fd)
    {
        bool ok = false;
        // Capturing ok by reference is sound because run blocks until the lambda has finished.
        run([&] { ok = m_client->openFd(fd); });
        return ok;
    }
    bool receiveFd(const QString& path)
    {
        bool ok = false;
        run([&] { ok = m_client->receiveFd(path, 5000); });
        return ok;
    }
    // Over real RFCOMM, from the local adapter with address local (empty: any).
    bool connectRfcomm(const QString& address, const QString& local, QString* error = nullptr)
    {
        bool ok = false;
        run([&] { ok = m_client->connectRfcomm(address, 11, 15000, error, local); });
        return ok;
    }
    bool isReady()
    {
        bool ok = false;
        run([&] { ok = m_client->isReady(); });
        return ok;
    }
    Client::State state()
    {
        Client::State s {};
        run([&] { s = m_client->state(); });
        return s;
    }
    QString lastError()
    {
        QString e;
        run([&] { e = m_client->lastError(); });
        return e;
    }
    quint32 sendString(const QString& text, const QString& description = QStringLiteral("Chat String"))
    {
        quint32 seq = 0;
        run([&] { seq = m_client->sendString(description, text); });
        return seq;
    }
    // Sends texts(0) .. texts(count-1) in one go on the client's thread.
    void sendMany(int count, const std::function<QString(int)>& texts)
    {
        // texts is called on the client's thread. All count strings are queued in one mailbox
        // call, and their sequence numbers are discarded.
        run([&] {
            for (int i = 0; i < count; ++i)
                m_client->sendString(QStringLiteral("Chat String"), texts(i));
        });
    }
    quint32 sendValue(tethering::DataType type, const QVariant& value)
    {
        quint32 seq = 0;
        run([&] { seq = m_client->sendValue(QStringLiteral("Value"), type, value); });
        return seq;
    }
    quint32 sendStream(const QByteArray& bytes)
    {
        quint32 seq = 0;
        run([&] { seq = m_client->sendStream(QStringLiteral("Stream"), bytes); });
        return seq;
    }
    void sendRaw(const QByteArray& bytes)
    {
        run([&] { m_client->sendRaw(bytes); });
    }
    void setReceivePaused(bool paused)
    {
        run([&] { m_client->setReceivePaused(paused); });
    }
    void close()
    {
        run([&] { m_client->close(); });
    }
    QString profileId()
    {
        QString id;
        run([&] { id = m_client->profileId(); });
        return id;
    }

    QList<std::pair<QString, QString>> received()
    {
        // Returns a copy taken under the lock, so the caller may use it while the handlers keep
        // appending.
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    QStringList receivedTexts()
    {
        QStringList out;
        // Iterates the copy returned by received(), so the lock is not held while the list is
        // built.
        for (const auto& r : received())
            out.append(r.second);
        return out;
    }
    int accepted()
    {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    int refused()
    {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    QList<std::pair<int, QString>> errors()
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    QString closedReason()
    {
        std::lock_guard lock(m_mutex);
        return m_closedReason;
    }

private:
    QThread m_thread;
    tethering::Mailbox m_mailbox; // lives on the client's thread
    Client* m_client = nullptr;
    // Guards every field below it, which the signal handlers write and the accessors read.
    std::mutex m_mutex;
    QList<std::pair<QString, QString>> m_received;
    QList<std::pair<int, QString>> m_errors;
    int m_accepted = 0;
    int m_refused = 0;
    QString m_closedReason;
};
