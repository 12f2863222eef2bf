// sarnavel-companion: the command-line companion client. Connects to a
// Sarnavel Server, pairs, sends each line of its input as a string resource
// and prints every text it receives (the contract's ChatString description).
#include "Mailbox.h"
#include "TetheringClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

using tethering::TetheringClient;

namespace {
// Compared with the description of each received string; only strings with this description are
// printed.
const QString ChatString = QString::fromLatin1(contract::ChatString);

// 64 is the usual sysexits code for a usage error.
enum ExitCode { Ok = 0, Usage = 64, ConnectFailed = 1, PairingFailed = 2, LinkLost = 3 };

// Members are built in declaration order, so parser must come first: the help and version
// initializers call into it.
struct CommandLine {
    QCommandLineParser parser;
    const QCommandLineOption help {parser.addHelpOption()};
    const QCommandLineOption version {parser.addVersionOption()};
    const QCommandLineOption rfcomm {
        QStringLiteral("rfcomm"), QStringLiteral("Bluetooth address of the server."), QStringLiteral("address")};
    const QCommandLineOption local {QStringLiteral("local"),
        QStringLiteral("Bluetooth address of the local adapter to use (default: any)."), QStringLiteral("address")};
    // The value stays text; openConnection converts it with toUInt and narrows it to quint16, and
    // connectRfcomm then rejects 0 and anything above 30.
    const QCommandLineOption channel {QStringLiteral("channel"),
        QStringLiteral("RFCOMM channel (default %1).").arg(contract::TetheringRfcommChannel), QStringLiteral("n"),
        QString::number(contract::TetheringRfcommChannel)};
    const QCommandLineOption unixPath {
        QStringLiteral("unix"), QStringLiteral("Connect to a Unix stream socket."), QStringLiteral("path")};
    const QCommandLineOption fdSocket {QStringLiteral("fd-socket"),
        QStringLiteral("Take a connected socket handed over at this Unix socket."), QStringLiteral("path")};
    const QCommandLineOption fdOpt {
        QStringLiteral("fd"), QStringLiteral("Use an inherited connected socket."), QStringLiteral("n")};
    const QCommandLineOption password {
        QStringLiteral("password"), QStringLiteral("Manager password (default empty)."), QStringLiteral("text")};
    const QCommandLineOption profile {QStringLiteral("profile"), QStringLiteral("Our profile text."),
        QStringLiteral("text"), QString::fromLatin1(contract::ClientProfileText)};
    const QCommandLineOption group {QStringLiteral("group"), QStringLiteral("Our profile group."),
        QStringLiteral("text"), QString::fromLatin1(contract::Group)};
    const QCommandLineOption server {QStringLiteral("server-profile"), QStringLiteral("Server profile to connect to."),
        QStringLiteral("text"), QString::fromLatin1(contract::ServerProfileText)};
    // Only values of 0 or more schedule the goodbye timer in sendInputLines. With -1 the event
    // loop runs until the closed signal exits it with LinkLost.
    const QCommandLineOption linger {QStringLiteral("linger"),
        QStringLiteral("Seconds to stay connected after the input ends (-1: until the "
                       "server closes)."),
        QStringLiteral("s"), QStringLiteral("0")};
    const QCommandLineOption timeout {QStringLiteral("timeout"), QStringLiteral("Connect/pair timeout in seconds."),
        QStringLiteral("s"), QStringLiteral("10")};

    CommandLine()
    {
        parser.setApplicationDescription(
            QStringLiteral("Companion client of Sarnavel Server: sends each input line as a string resource, prints "
                           "every \"%1\" received.")
                .arg(QLatin1String(contract::ChatString)));
        parser.addOptions(
            {rfcomm, local, channel, unixPath, fdSocket, fdOpt, password, profile, group, server, linger, timeout});
    }

    // The one --profile text names both the manager and the profile. keepAliveMs keeps its
    // default.
    TetheringClient::Options clientOptions() const
    {
        TetheringClient::Options options;
        options.password = parser.value(password);
        options.profileText = parser.value(profile);
        options.managerText = parser.value(profile);
        options.group = parser.value(group);
        options.serverProfileText = parser.value(server);
        return options;
    }
};

// Opens the connection the command line names; the exit code when that fails.
std::optional<int> openConnection(TetheringClient& client, const CommandLine& cl, int timeoutMs)
{
    const QCommandLineParser& p = cl.parser;
    QString error;
    bool connected = false;
    // When several ways are given, the first in this chain wins: rfcomm, then unix, then
    // fd-socket, then fd.
    if (p.isSet(cl.rfcomm))
        connected = client.connectRfcomm(
            p.value(cl.rfcomm), quint16(p.value(cl.channel).toUInt()), timeoutMs, &error, p.value(cl.local));
    else if (p.isSet(cl.unixPath))
        connected = client.connectUnix(p.value(cl.unixPath), &error);
    else if (p.isSet(cl.fdSocket))
        connected = client.receiveFd(p.value(cl.fdSocket), timeoutMs, &error);
    else if (p.isSet(cl.fdOpt))
        connected = client.openFd(p.value(cl.fdOpt).toInt());
    else {
        std::fprintf(stderr, "sarnavel-companion: one of --rfcomm, --unix, --fd-socket or --fd is needed\n");
        return Usage;
    }
    if (!connected) {
        std::fprintf(stderr, "sarnavel-companion: %s\n", qPrintable(error));
        return ConnectFailed;
    }
    // nullopt means connected, and main goes on.
    return std::nullopt;
}

// Received texts go to standard output, the server's errors and the end of the link to
// standard error.
void printWhatArrives(TetheringClient& client, QCoreApplication& app)
{
    // Strings with any other description are dropped. stdout is flushed after each line so a
    // reader on a pipe sees each text as soon as it arrives.
    QObject::connect(&client, &TetheringClient::stringReceived, [](const QString& description, const QString& text) {
        if (description == ChatString) {
            std::fputs(text.toUtf8().constData(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
    });
    // Every Error frame of the server, with what its code means in the protocol document.
    QObject::connect(&client, &TetheringClient::errorReceived, [](int code, const QString& text, bool fatal) {
        std::fprintf(stderr, "sarnavel-companion: the server reports %s%s\n",
            qPrintable(TetheringClient::describeError(code, text)), fatal ? "" : " (the link stays)");
    });
    // app is the context object, so the handler goes with it. Any end of the link leaves the event
    // loop with LinkLost unless the handler was disconnected first, as the linger timer does.
    QObject::connect(&client, &TetheringClient::closed, &app, [&app](const QString& reason) {
        std::fprintf(stderr, "sarnavel-companion: connection closed: %s\n", qPrintable(reason));
        app.exit(LinkLost);
    });
}

// Input lines are read on a thread of their own and sent from the event loop; at the
// end of the input the program waits for the confirmations, lingers, and says goodbye.
void sendInputLines(tethering::Mailbox& mailbox, TetheringClient& client, QCoreApplication& app, int lingerSeconds)
{
    // Captures references to objects in main. These are never destroyed under the detached thread,
    // because main ends with _Exit, which runs no destructors.
    std::thread reader([&mailbox, &client, &app, lingerSeconds] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));
            // The text is captured by value; the send itself runs later on the event loop through
            // the mailbox, not on this thread.
            mailbox.post([&client, text] { client.sendString(ChatString, text); });
        }
        // Posted after every line's post, once standard input ends.
        mailbox.post([&client, &app, lingerSeconds] {
            // Waits up to 30 s in a nested event loop. On a timeout the program only warns and
            // still lingers and exits Ok.
            if (!client.waitAcknowledged(30000))
                std::fprintf(stderr, "sarnavel-companion: %d texts not confirmed\n", client.unacknowledged());
            if (lingerSeconds >= 0)
                QTimer::singleShot(lingerSeconds * 1000, &app, [&client, &app] {
                    // Disconnected before bye so that a closed signal during the goodbye cannot
                    // turn the exit code into LinkLost.
                    QObject::disconnect(&client, &TetheringClient::closed, &app, nullptr);
                    client.bye();
                    app.exit(Ok);
                });
        });
    });
    // getline may block on standard input for good, so the thread is never joined.
    reader.detach();
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sarnavel-companion"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SARNAVEL_VERSION));

    CommandLine cl;
    // A wrong command line is a usage error (64), not a failed connection.
    if (!cl.parser.parse(QCoreApplication::arguments())) {
        std::fprintf(
            stderr, "sarnavel-companion: %s (see 'sarnavel-companion --help')\n", qPrintable(cl.parser.errorText()));
        return Usage;
    }
    // showHelp and showVersion end the process themselves.
    if (cl.parser.isSet(cl.help))
        cl.parser.showHelp(Ok);
    if (cl.parser.isSet(cl.version))
        cl.parser.showVersion();

    const TetheringClient::Options options = cl.clientOptions();
    TetheringClient client(options);
    // Clamped to 1 to 600 seconds, and text that is not a number reads as 0. For example, "0"
    // gives 1000 ms and "900" gives 600000 ms.
    const int timeoutMs = qBound(1, cl.parser.value(cl.timeout).toInt(), 600) * 1000;
    if (const auto failed = openConnection(client, cl, timeoutMs))
        return *failed;
    // Hooked up before waitReady so that server errors during the handshake and pairing are
    // already printed.
    printWhatArrives(client, app);
    if (!client.waitReady(timeoutMs)) {
        std::fprintf(stderr, "sarnavel-companion: not connected to \"%s\": %s\n", qPrintable(options.serverProfileText),
            qPrintable(client.lastError()));
        // Still in Handshake means the handshake never finished, which counts as a connection
        // failure; any other state counts as a pairing failure.
        return client.state() == TetheringClient::State::Handshake ? ConnectFailed : PairingFailed;
    }
    std::fprintf(stderr, "sarnavel-companion: connected to \"%s\" of %s\n", qPrintable(options.serverProfileText),
        qPrintable(client.serverManagerText()));

    tethering::Mailbox mailbox;
    sendInputLines(mailbox, client, app, cl.parser.value(cl.linger).toInt());
    // Returns Ok from the linger timer or LinkLost from the closed handler.
    const int rc = app.exec();
    // _Exit does not flush stdio buffers, so stdout is flushed by hand.
    std::fflush(stdout);
    // The reader may still sit in getline(); leave without waiting for it.
    std::_Exit(rc);
}
