// The desktop services that hold logic of their own.
#include "downloads/transfer.h"
#include "platform/desktop.h"
#include "support/testmain.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

using tarnvale::platform::InterfaceInfo;

// Tests the desktop layer: choosing a machine address from interfaces, message boxes and choices
// that outlive or lose their window, where a box is placed on the screen, and the folders a built
// or an installed copy uses.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void machineAddress_data();
    void machineAddress();
    void realInterfacesNeverCrash();
    void boxOutlivedByItsClosingParent();
    void choiceAnswersItsButton();
    void boxOverItsWindow_data();
    void boxOverItsWindow();
    void placesOfACopy_data();
    void placesOfACopy();
    void installedOrNot();
    void cacheOfACopy_data();
    void cacheOfACopy();
};

namespace {
// A home folder of its own for one test, with no XDG folders inherited from the machine.
class TemporaryHome {
public:
    // The temporary folder is made before the body runs because members are built in declaration
    // order. Unsetting XDG_CONFIG_HOME makes configuration lookups fall back to the new HOME's
    // .config.
    TemporaryHome() : m_oldHome(qgetenv("HOME")), m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
    }
    // The body runs before m_dir is destroyed, so HOME points back to the old folder before the
    // temporary one is removed. An old value that was empty is restored as unset, because qgetenv
    // cannot tell the two apart.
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
    // QTemporaryDir removes its folder when it is destroyed, so each test's home disappears with
    // the test.
    QTemporaryDir m_dir;
    QByteArray m_oldHome, m_oldConfig;
};
} // namespace

void TestPlatform::machineAddress_data()
{
    QTest::addColumn<QList<InterfaceInfo>>("interfaces");
    QTest::addColumn<QString>("address");
    // As the row names use them, the two flags are "up" and "loopback" and the text is the IPv4
    // address. The rows expect the first interface that is up, not loopback, and has an address;
    // failing that, loopback; failing that, an empty string.
    const InterfaceInfo lo{true, true, "127.0.0.1"};
    QTest::newRow("loopback listed first")
        << QList<InterfaceInfo>{lo, {true, false, "10.0.0.2"}} << "10.0.0.2";
    QTest::newRow("down interface skipped")
        << QList<InterfaceInfo>{lo, {false, false, "10.0.0.3"}, {true, false, "10.0.0.4"}}
        << "10.0.0.4";
    // An interface with no IPv4 address is passed over even though it is up, so loopback is
    // picked.
    QTest::newRow("no IPv4 skipped") << QList<InterfaceInfo>{{true, false, ""}, lo} << "127.0.0.1";
    QTest::newRow("loopback only") << QList<InterfaceInfo>{lo} << "127.0.0.1";
    QTest::newRow("no interfaces") << QList<InterfaceInfo>{} << "";
}

void TestPlatform::machineAddress()
{
    QFETCH(QList<InterfaceInfo>, interfaces);
    QFETCH(QString, address);
    // pickAddress works on a given list, so every case is checked without touching the real
    // network.
    QCOMPARE(tarnvale::platform::pickAddress(interfaces), address);
}

void TestPlatform::realInterfacesNeverCrash()
{
    // Reads the real machine's interfaces, so only the form of the answer can be checked.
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
    // The window is the timer's context, so the timer would be dropped if the window were already
    // gone. It fires while the box's own event loop runs, and the QPointer turns null once the
    // window is deleted.
    QTimer::singleShot(100, window.data(), [&] { delete window.data(); });
    tarnvale::platform::DesktopDialogs().message(window, QStringLiteral("Still here?"));
    // A null pointer here shows the window was really deleted while the box was up, and the call
    // still returned normally.
    QVERIFY(!window);

    window = new QWidget;
    window->show();
    QTimer::singleShot(100, window.data(), [&] { delete window.data(); });
    // A question whose window is deleted while it is open answers no.
    QVERIFY(!tarnvale::platform::DesktopDialogs().question(window, QStringLiteral("Error!"),
                                                           QStringLiteral("Yes or no?")));
    QVERIFY(!window);

    // A choice whose window goes is cancelled: its last button.
    window = new QWidget;
    window->show();
    QTimer::singleShot(100, window.data(), [&] { delete window.data(); });
    // Choices are given in button order, so 2 is the index of "Cancel", the last one.
    QCOMPARE(tarnvale::platform::DesktopDialogs().choose(window, QStringLiteral("Download"),
                                                         QStringLiteral("Which?"),
                                                         {"Replace", "Keep Both", "Cancel"}),
             2);
    QVERIFY(!window);
}

// A choice answers with the index of the button pressed; Escape gives the last one.
void TestPlatform::choiceAnswersItsButton()
{
    for (const QString &press :
         {QStringLiteral("Keep Both"), QStringLiteral("Replace"), QStringLiteral("Escape")}) {
        // The timer has no context object, so it fires inside choose()'s modal loop and works on
        // whatever box is modal at that moment.
        QTimer::singleShot(100, [press] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            // Escape is sent as a key press, not as a click, to check which index a dismissed box
            // reports.
            if (press == u"Escape") {
                QTest::keyClick(box, Qt::Key_Escape);
                return;
            }
            // Buttons are found by their caption, because the order of box->buttons() is not used
            // here.
            for (QAbstractButton *b : box->buttons()) {
                if (b->text() == press)
                    b->click();
            }
        });
        const int chosen = tarnvale::platform::DesktopDialogs().choose(
            nullptr, QStringLiteral("Download"), QStringLiteral("Which?"),
            {"Replace", "Keep Both", "Cancel"});
        // The expected answer is the button's position in the list given to choose(): Replace 0,
        // Keep Both 1, and Escape 2, the last one.
        QCOMPARE(chosen, press == u"Keep Both" ? 1 : press == u"Replace" ? 0 : 2);
    }
}

void TestPlatform::boxOverItsWindow_data()
{
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QString>("text");
    // Each row gives the window's geometry and the message text; the 300- and 60-character texts
    // make a box wider than a short message would.
    QTest::addColumn<bool>(
        "passParent"); // else the box is raised with no window, as the settings store does
    QTest::newRow("short text") << QRect(300, 200, 320, 143) << "Settings Saved" << true;
    QTest::newRow("long text") << QRect(40, 500, 475, 325) << QString(300, u'x') << true;
    QTest::newRow("no parent: the active window") << QRect(500, 100, 300, 102) << "Hi" << false;
    // A box wider than its window near the screen's edge stays wholly on the screen.
    QTest::newRow("wider box, window at the left edge")
        << QRect(0, 300, 300, 102) << QString(60, u'x') << true;
    QTest::newRow("window at the right edge")
        << QRect(600, 300, 300, 102) << QString(60, u'x') << true;
    QTest::newRow("window at the bottom") << QRect(300, 760, 300, 102) << "Saved" << true;
}

void TestPlatform::boxOverItsWindow()
{
    QFETCH(QRect, window);
    QFETCH(QString, text);
    QFETCH(bool, passParent);
    QWidget parent;
    parent.setGeometry(window);
    parent.show();
    parent.activateWindow();
    // The window must be active before the box is raised, because the row without a parent expects
    // the box to be placed over the active window.
    QVERIFY(QTest::qWaitForWindowActive(&parent));
    QString title;
    QRect box;
    // The parent is the timer's context. The lambda records the box's title and frame geometry,
    // then closes the box so that message() returns.
    QTimer::singleShot(50, &parent, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        QVERIFY(modal);
        title = modal->windowTitle();
        box = modal->frameGeometry();
        modal->close();
    });
    tarnvale::platform::DesktopDialogs().message(passParent ? &parent : nullptr, text);
    QCOMPARE(title, QStringLiteral("Tarnvale"));
    // Whatever the text, the box is never narrower than the minimum width worked out from its
    // title and the application font.
    QVERIFY2(box.width() >= tarnvale::platform::boxMinimumWidth(title, QApplication::font()),
             qPrintable(QString::number(box.width())));
    // Centred over the window, moved only as far as the screen needs.
    const QRect screen = parent.screen()->availableGeometry();
    const QString where = QStringLiteral("box at %1,%2 %3x%4")
                              .arg(box.x())
                              .arg(box.y())
                              .arg(box.width())
                              .arg(box.height());
    // The difference between the two centres is (0,0) for a box centred exactly over the window.
    QPoint centred = parent.frameGeometry().center() - box.center();
    // A box that fits across the screen lies wholly within it; a wider one starts at the screen's
    // left edge.
    if (box.width() <= screen.width())
        QVERIFY2(screen.left() <= box.left() && box.right() <= screen.right(), qPrintable(where));
    else
        QCOMPARE(box.left(), screen.left()); // its beginning on the screen
    // Vertically the box must always lie wholly on the screen, however far down the window sits.
    QVERIFY2(screen.top() <= box.top() && box.bottom() <= screen.bottom(), qPrintable(where));
    // Centring is required only when a centred box would fit. For example, a 200 by 100 box over a
    // frame centred at (400,300) needs (300,250) and (500,350) both on the screen; the 2-pixel
    // allowance absorbs QRect's integer rounding of centres.
    if (screen.contains(parent.frameGeometry().center() - QPoint(box.width(), box.height()) / 2) &&
        screen.contains(parent.frameGeometry().center() + QPoint(box.width(), box.height()) / 2))
        QVERIFY2(centred.manhattanLength() <= 2, qPrintable(where));
}

void TestPlatform::placesOfACopy_data()
{
    QTest::addColumn<bool>("installed");
    // Written to the temporary home's .config only when the row gives one, so the other rows get
    // the default download folder.
    QTest::addColumn<QString>("userDirs"); // ~/.config/user-dirs.dirs, none when empty
    QTest::addColumn<QString>("dlto");
    QTest::addColumn<QString>("settings"); // "@" stands for the home folder, "#" for the copy's
    QTest::addColumn<QString>("downloads");
    // A built copy keeps its settings in its own folder, and a relative download name is joined
    // onto that folder.
    QTest::newRow("built copy") << false << ""
                                << "Mod Downloads"
                                << "#"
                                << "#/Mod Downloads";
    // A leading "~/" means the home folder even in a built copy.
    QTest::newRow("built copy, ~/") << false << ""
                                    << "~/HaloMods"
                                    << "#"
                                    << "@/HaloMods";
    // An installed copy keeps its settings under the home's .config and puts a relative name under
    // the Downloads folder.
    QTest::newRow("installed") << true << ""
                               << "Mod Downloads"
                               << "@/.config/Tarnvale"
                               << "@/Downloads/Mod Downloads";
    QTest::newRow("installed, ~/") << true << ""
                                   << "~/HaloMods"
                                   << "@/.config/Tarnvale"
                                   << "@/HaloMods";
    QTest::newRow("installed, ~ alone") << true << ""
                                        << "~"
                                        << "@/.config/Tarnvale"
                                        << "@";
    // Only "~" alone or followed by "/" is expanded, so "~mods" is an ordinary relative name.
    QTest::newRow("installed, ~name is a folder name") << true << ""
                                                       << "~mods"
                                                       << "@/.config/Tarnvale"
                                                       << "@/Downloads/~mods";
    QTest::newRow("installed, absolute") << true << ""
                                         << "/srv/mods"
                                         << "@/.config/Tarnvale"
                                         << "/srv/mods";
    // An empty name resolves to the download folder itself.
    QTest::newRow("installed, empty: the download folder itself") << true << ""
                                                                  << ""
                                                                  << "@/.config/Tarnvale"
                                                                  << "@/Downloads";
    // XDG_DOWNLOAD_DIR from user-dirs.dirs replaces Downloads, with $HOME read as the home folder.
    QTest::newRow("installed, the desktop's own download folder")
        << true << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
        << "Mod Downloads"
        << "@/.config/Tarnvale"
        << "@/Fetched/Mod Downloads";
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
    // The markers are swapped for the real folders and the result cleaned, so both sides of each
    // comparison share the same separators and have no trailing slash.
    auto expand = [&](QString path) {
        return QDir::cleanPath(
            path.replace(u'@', home.path()).replace(u'#', QDir::cleanPath(copy.path())));
    };
    const tarnvale::platform::Places places = tarnvale::platform::placesFor(copy.path(), installed);
    QCOMPARE(QDir::cleanPath(places.settings), expand(settings));
    // resolveFolder joins the row's name onto the downloads folder of the places.
    QCOMPARE(tarnvale::download::resolveFolder(places.downloads, dlto), expand(downloads));
    // Nothing named "~" is ever made inside the copy's folder.
    QVERIFY(!QFileInfo::exists(copy.path() + QStringLiteral("/~")));
}

void TestPlatform::installedOrNot()
{
    // A fresh temporary folder stands for an unpacked copy, which counts as not installed.
    const QTemporaryDir unpacked;
    QVERIFY(!tarnvale::platform::isInstalledIn(unpacked.path()));
    // Installed even where root could write.
    QVERIFY(tarnvale::platform::isInstalledIn(QStringLiteral("/usr/bin")));
    QVERIFY(tarnvale::platform::isInstalledIn(QStringLiteral("/usr/bin/")));
    // A folder that does not exist counts as installed.
    QVERIFY(tarnvale::platform::isInstalledIn(unpacked.path() + QStringLiteral("/missing")));
}

// An unpacked copy keeps its cache beside itself and ignores XDG_CACHE_HOME. An installed copy
// uses XDG_CACHE_HOME when it is set and the home's .cache otherwise.
void TestPlatform::cacheOfACopy_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("cacheHome"); // XDG_CACHE_HOME; empty: unset
    QTest::addColumn<QString>("cache");     // @: the home folder; #: the copy's folder
    QTest::newRow("unpacked") << false << ""
                              << "#/cache";
    QTest::newRow("unpacked, with XDG_CACHE_HOME") << false << "/srv/cache"
                                                   << "#/cache";
    QTest::newRow("installed") << true << ""
                               << "@/.cache/Tarnvale";
    QTest::newRow("installed, with XDG_CACHE_HOME") << true << "/srv/cache"
                                                    << "/srv/cache/Tarnvale";
}

// The last good lists go beside the program in an unpacked copy, into the user's cache folder
// in an installed one.
void TestPlatform::cacheOfACopy()
{
    QFETCH(bool, installed);
    QFETCH(QString, cacheHome);
    QFETCH(QString, cache);
    const TemporaryHome home;
    const QTemporaryDir copy;
    // TemporaryHome saves only HOME and XDG_CONFIG_HOME, so XDG_CACHE_HOME is saved here.
    const QByteArray oldCacheHome = qgetenv("XDG_CACHE_HOME");
    if (cacheHome.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", cacheHome.toLocal8Bit());
    const QString got = tarnvale::platform::placesFor(copy.path(), installed).cache;
    // Restored before the comparison, because a failing QCOMPARE returns at once and would
    // otherwise leave the variable changed for later tests.
    if (oldCacheHome.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", oldCacheHome);
    QCOMPARE(QDir::cleanPath(got),
             QDir::cleanPath(cache.replace(u'@', home.path()).replace(u'#', copy.path())));
}

TARNVALE_TEST_MAIN(TestPlatform)
#include "tst_platform.moc"
