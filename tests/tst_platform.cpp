// The desktop services that hold logic of their own.
#include "downloads/transfer.h"
#include "platform/desktop.h"
#include "support/testmain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

using tarnvale::platform::InterfaceInfo;

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void machineAddress_data();
    void machineAddress();
    void realInterfacesNeverCrash();
    void boxOutlivedByItsClosingParent();
    void placesOfACopy_data();
    void placesOfACopy();
    void installedOrNot();
};

namespace {
// A home folder of its own for one test, with no XDG folders inherited from the machine.
class TemporaryHome {
public:
    TemporaryHome() : m_oldHome(qgetenv("HOME")), m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
    }
    ~TemporaryHome()
    {
        qputenv("HOME", m_oldHome);
        if (m_oldConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", m_oldConfig);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome, m_oldConfig;
};
} // namespace


void TestPlatform::machineAddress_data()
{
    QTest::addColumn<QList<InterfaceInfo>>("interfaces");
    QTest::addColumn<QString>("address");
    const InterfaceInfo lo{true, true, "127.0.0.1"};
    QTest::newRow("loopback listed first")
        << QList<InterfaceInfo>{lo, {true, false, "10.0.0.2"}} << "10.0.0.2";
    QTest::newRow("down interface skipped")
        << QList<InterfaceInfo>{lo, {false, false, "10.0.0.3"}, {true, false, "10.0.0.4"}}
        << "10.0.0.4";
    QTest::newRow("no IPv4 skipped") << QList<InterfaceInfo>{{true, false, ""}, lo} << "127.0.0.1";
    QTest::newRow("loopback only") << QList<InterfaceInfo>{lo} << "127.0.0.1";
    QTest::newRow("no interfaces") << QList<InterfaceInfo>{} << "";
}

void TestPlatform::machineAddress()
{
    QFETCH(QList<InterfaceInfo>, interfaces);
    QFETCH(QString, address);
    QCOMPARE(tarnvale::platform::pickAddress(interfaces), address);
}

void TestPlatform::realInterfacesNeverCrash()
{
    const QString address = tarnvale::platform::DesktopMachine().address();
    // Whatever is picked is an IPv4 address, or nothing on a machine without interfaces.
    QVERIFY(address.isEmpty() || QHostAddress(address).protocol() == QAbstractSocket::IPv4Protocol);
}

void TestPlatform::boxOutlivedByItsClosingParent()
{
    // A window deleted while its message box is up (a download ending meanwhile) takes the box
    // with it; the box must not be freed a second time when it returns.
    QPointer<QWidget> window = new QWidget;
    window->show();
    QTimer::singleShot(100, window.data(), [&] { delete window.data(); });
    tarnvale::platform::DesktopDialogs().message(window, QStringLiteral("Still here?"));
    QVERIFY(!window);

    window = new QWidget;
    window->show();
    QTimer::singleShot(100, window.data(), [&] { delete window.data(); });
    QVERIFY(!tarnvale::platform::DesktopDialogs().question(window, QStringLiteral("Error!"),
                                                           QStringLiteral("Yes or no?")));
    QVERIFY(!window);
}

TARNVALE_TEST_MAIN(TestPlatform)
void TestPlatform::placesOfACopy_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("userDirs"); // ~/.config/user-dirs.dirs, none when empty
    QTest::addColumn<QString>("dlto");
    QTest::addColumn<QString>("settings"); // "@" stands for the home folder, "#" for the copy's
    QTest::addColumn<QString>("downloads");
    QTest::newRow("built copy") << false << "" << "Mod Downloads" << "#" << "#/Mod Downloads";
    QTest::newRow("built copy, ~/") << false << "" << "~/HaloMods" << "#" << "@/HaloMods";
    QTest::newRow("installed") << true << "" << "Mod Downloads" << "@/.config/Tarnvale"
                               << "@/Downloads/Mod Downloads";
    QTest::newRow("installed, ~/") << true << "" << "~/HaloMods" << "@/.config/Tarnvale"
                                   << "@/HaloMods";
    QTest::newRow("installed, ~ alone") << true << "" << "~" << "@/.config/Tarnvale" << "@";
    QTest::newRow("installed, ~name is a folder name")
        << true << "" << "~mods" << "@/.config/Tarnvale" << "@/Downloads/~mods";
    QTest::newRow("installed, absolute")
        << true << "" << "/srv/mods" << "@/.config/Tarnvale" << "/srv/mods";
    QTest::newRow("installed, empty: the download folder itself")
        << true << "" << "" << "@/.config/Tarnvale" << "@/Downloads";
    QTest::newRow("installed, the desktop's own download folder")
        << true << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n" << "Mod Downloads"
        << "@/.config/Tarnvale" << "@/Fetched/Mod Downloads";
}

void TestPlatform::placesOfACopy()
{
    QFETCH(bool, installed);
    QFETCH(QString, userDirs);
    QFETCH(QString, dlto);
    QFETCH(QString, settings);
    QFETCH(QString, downloads);
    const TemporaryHome home;
    const QTemporaryDir copy;
    if (!userDirs.isEmpty()) {
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".config")));
        QFile file(home.path() + QStringLiteral("/.config/user-dirs.dirs"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(userDirs.toUtf8());
    }
    auto expand = [&](QString path) {
        return QDir::cleanPath(
            path.replace(u'@', home.path()).replace(u'#', QDir::cleanPath(copy.path())));
    };
    const tarnvale::platform::Places places =
        tarnvale::platform::placesFor(copy.path(), installed);
    QCOMPARE(QDir::cleanPath(places.settings), expand(settings));
    QCOMPARE(tarnvale::download::resolveFolder(places.downloads, dlto), expand(downloads));
    // Nothing named "~" is ever made inside the copy's folder.
    QVERIFY(!QFileInfo::exists(copy.path() + QStringLiteral("/~")));
}

void TestPlatform::installedOrNot()
{
    const QTemporaryDir unpacked;
    QVERIFY(!tarnvale::platform::isInstalledIn(unpacked.path()));
    // Installed even where root could write.
    QVERIFY(tarnvale::platform::isInstalledIn(QStringLiteral("/usr/bin")));
    QVERIFY(tarnvale::platform::isInstalledIn(QStringLiteral("/usr/bin/")));
    QVERIFY(tarnvale::platform::isInstalledIn(unpacked.path() + QStringLiteral("/missing")));
}

#include "tst_platform.moc"
