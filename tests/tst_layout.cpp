// Every window as the user first sees it: title, content size, its named controls, and no
// caption cut off by the place it is given.
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "downloads/dlwindow.h"
#include "settings/settingswin.h"
#include "submission/getlisted.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/testmain.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <functional>
#include <memory>

using Opener = std::function<QWidget *()>;
// Registering the callable type lets a data row carry how to open its window, so each window is
// made only when its row runs, after init has built the fakes for that row.
Q_DECLARE_METATYPE(Opener)

class TestLayout : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row, so every window opens against a fresh fake platform and fake
    // service.
    void init();
    void cleanup();
    void window_data();
    void window();

private:
    // Owned here for one row at a time and dropped in cleanup.
    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
};

void TestLayout::init()
{
    platform = std::make_unique<FakePlatform>();
    service = std::make_unique<FakeService>();
    service->hold(); // windows stay as they open
}

void TestLayout::cleanup()
{
    // Windows are closed first, and then the fakes are dropped in the reverse of the order init
    // made them.
    closeAllWindows();
    service.reset();
    platform.reset();
}

void TestLayout::window_data()
{
    using namespace tarnvale;
    // One row per window: how to open it, its exact title, the size of its content area, and the
    // object names that must be found inside that area.
    QTest::addColumn<Opener>("open");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("content");
    QTest::addColumn<QStringList>("controls");
    // For the main window the area is the central widget, so the expected size leaves out whatever
    // QMainWindow places around it; the other rows check the widget they open.
    QTest::newRow("main") << Opener([] { return instance::main()->centralWidget(); })
                          << "Tarnvale V2" << QSize(475, 325)
                          << QStringList{"sitebtn",    "getlistedbtn", "loaderwheel",
                                         "gameselect", "mods",         "downloadbtn",
                                         "phptxt",     "utilsbtn",     "findtxt"};
    QTest::newRow("download") << Opener([] { return instance::dlwindow(); })
                              << "Download :: " << QSize(300, 102)
                              << QStringList{"StaticText1", "pbar", "EditField1", "dlstop"};
    QTest::newRow("utilities") << Opener([] { return instance::utilitieswin(); })
                               << "Tarnvale 2 :: Utilities" << QSize(348, 287)
                               << QStringList{"utilslist", "versiontxt", "utildlbtn"};
    QTest::newRow("get listed") << Opener([] { return instance::getlisted(); }) << "Get Listed"
                                << QSize(304, 298)
                                << QStringList{"listnick",   "makertxt",   "listmod",
                                               "modnametxt", "Separator1", "listmodlink",
                                               "linktxt",    "listtrial",  "listpc",
                                               "listsubmit", "listnvm",    "warntxt",
                                               "listxbox",   "listhalo2",  "mapselect",
                                               "maptxt",     "listutility"};
    QTest::newRow("settings") << Opener([] { return instance::settingswin(); })
                              << "Tarnvale 2 :: Settings" << QSize(320, 143)
                              << QStringList{"dlto", "StaticText1", "medl", "okbtn", "alertdl"};
    QTest::newRow("about") << Opener([] { return instance::about(); }) << "Tarnvale 2 :: About"
                           << QSize(377, 293)
                           << QStringList{"StaticText1", "ImageWell1", "donebtn", "StaticText2",
                                          "Separator1"};
}

void TestLayout::window()
{
    QFETCH(Opener, open);
    QFETCH(QString, title);
    QFETCH(QSize, content);
    QFETCH(QStringList, controls);
    // The area's top-level window is used for the title and size limits, and the area itself for
    // content size and child lookup.
    QWidget *area = open();
    // Waiting until the window is exposed means its size and child geometry come from a real
    // layout pass.
    QVERIFY(QTest::qWaitForWindowExposed(area->window()));
    QCOMPARE(area->window()->windowTitle(), title);
    QCOMPARE(area->size(), content);
    // Equal minimum and maximum sizes mean the window has a fixed size and cannot be resized.
    QCOMPARE(area->window()->minimumSize(), area->window()->maximumSize());
    for (const QString &name : controls) {
        // findChild searches recursively by object name; a missing control fails with its name as
        // the message.
        QWidget *control = area->findChild<QWidget *>(name);
        QVERIFY2(control, qPrintable(name));
        // geometry() is in the coordinates of the control's parent, which for a direct child of
        // the area are the area's own; the control must lie wholly inside.
        QVERIFY2(area->rect().contains(control->geometry()), qPrintable(name));
    }
    // Captions are drawn whole: no label or button is narrower than its text needs. (Labels
    // that wrap, such as the credits and the caution, lay their text out in their height.)
    for (QWidget *control : area->findChildren<QWidget *>()) {
        auto *label = qobject_cast<QLabel *>(control);
        auto *button = qobject_cast<QAbstractButton *>(control);
        // Only labels with text that do not wrap, and buttons of any kind, get past this point.
        if ((!label || label->wordWrap() || label->text().isEmpty()) && !button)
            continue;
        if (button && button->text().isEmpty())
            continue; // an icon alone (the find field's clear button)
        // A push button's size hint asks for a comfortable minimum; its text is what must fit.
        auto *push = qobject_cast<QPushButton *>(control);
        // For a push button, a caption measuring 40 pixels needs 44, the 4 being the allowance
        // this check gives; any other label or button must be at least as wide as its size hint.
        const int needed = push ? push->fontMetrics().horizontalAdvance(push->text()) + 4
                                : control->sizeHint().width();
        // The failure message names the control, taken from its object name.
        QVERIFY2(needed <= control->width(), qPrintable(control->objectName() + " is cut off"));
    }
}

TARNVALE_TEST_MAIN(TestLayout)
#include "tst_layout.moc"
