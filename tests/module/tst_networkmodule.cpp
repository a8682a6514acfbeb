// The network module as the program meets it: loaded from a file on the first request, not
// linked in. Built three times: tst_networkmodule_beside lands beside the module (as the
// program does in the build tree), tst_networkmodule_installed in bin/ with the module in
// lib/<triplet>/tarnvale/ (as installed), tst_networkmodule_missing in a folder without it.
#include "platform/connection.h"
#include "platform/failure.h"
#include "platform/httprequest.h"
#include "platform/machine.h"

#include <QSignalSpy>
#include <QTest>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarnvale::platform;

namespace {

bool qtNetworkLoaded()
{
    void *handle = dlopen("libQt6Network.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// A loopback listening socket made without Qt Network, which must stay unloaded until the
// first request.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    quint16 port = 0;
    Listener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/tarnvale/maps.txt").arg(port);
    }
};

} // namespace

class TestNetworkModule : public QObject {
    Q_OBJECT
private slots:
#ifdef MODULE_FOUND
    void loadedOnTheFirstRequest()
    {
        QVERIFY2(!qtNetworkLoaded(), "Qt Network was loaded before any request");
        Listener service;
        QVERIFY(service.port != 0);
        // The service reads the request, answers and closes the connection.
        std::thread answer([fd = service.fd] {
            const int client = accept(fd, nullptr, nullptr);
            if (client < 0)
                return;
            char request[4096];
            (void)!read(client, request, sizeof request);
            const char reply[] = "HTTP/1.0 200 OK\r\n\r\nBlood Gulch,Rat Race";
            (void)!write(client, reply, sizeof reply - 1);
            close(client);
        });
        HttpRequest request;
        QSignalSpy pages(&request, &HttpRequest::pageReceived);
        QSignalSpy errors(&request, &HttpRequest::error);
        request.get(service.url());
        const bool answered = pages.wait(10000);
        shutdown(service.fd, SHUT_RDWR); // wakes the thread when no request came
        answer.join();
        QVERIFY2(answered, qPrintable(QString::number(errors.size())));
        QCOMPARE(pages.first().first().value<HttpReply>().body, QByteArray("Blood Gulch,Rat Race"));
        QVERIFY(qtNetworkLoaded());
        QString why;
        QVERIFY(networkModule(&why));
        QVERIFY(why.isEmpty());
    }

    void interfacesFromTheModule()
    {
        // Every machine has loopback, with 127.0.0.1 on it.
        bool loopback = false;
        for (const InterfaceInfo &iface : interfaces())
            loopback = loopback || (iface.loopback && iface.ipv4 == QLatin1String("127.0.0.1"));
        QVERIFY(loopback);
    }
#else
    void missingModuleFailsEachRequest()
    {
        QString why;
        QVERIFY(!networkModule(&why));
        QVERIFY2(why.contains(QLatin1String("libtarnvale-network.so")), qPrintable(why));

        Listener service; // never reached
        HttpRequest request;
        QSignalSpy errors(&request, &HttpRequest::error);
        request.get(service.url());
        // Delivered from the event loop, as every outcome is; active until then.
        QVERIFY(request.isActive());
        QVERIFY(errors.isEmpty());
        QVERIFY(errors.wait(5000));
        QCOMPARE(errors.first().first().toInt(), int(HttpRequest::NoNetworkModuleError));
        QVERIFY(!request.isActive());
        QCOMPARE(failureText(HttpRequest::NoNetworkModuleError, service.url()),
                 QStringLiteral("Error: 1008\nThe program could not load its network module, so "
                                "it cannot reach http://127.0.0.1:%1; installing the program "
                                "again restores it.")
                     .arg(service.port));

        // A request abandoned before its failure arrives gives no event.
        request.get(service.url());
        request.close();
        QTest::qWait(50);
        QCOMPARE(errors.size(), 1);

        QVERIFY(!qtNetworkLoaded());
        QVERIFY(interfaces().isEmpty());
    }
#endif
};

QTEST_GUILESS_MAIN(TestNetworkModule)
#include "tst_networkmodule.moc"
