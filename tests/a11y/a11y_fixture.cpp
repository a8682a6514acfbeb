// The program's windows, all open at once over a catalogue of its own, for a screen reader's
// view of them (check_atspi.py). Prints "ready" once every list has arrived; then takes one
// command a line on standard input:
//   choose <popup> <row>   makes <row> the current row of the popup named <popup>
//   quit
// and answers each with "done".
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "downloads/dlwindow.h"
#include "settings/settingswin.h"
#include "submission/getlisted.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "ui/application.h"

#include <QComboBox>
#include <QSocketNotifier>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <unistd.h>

using namespace tarnvale;

namespace {
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    FakePlatform platform;
    platform.ip = QStringLiteral("10.0.0.2");
    FakeService service;
    service.setReply("/tarnvale/bannedips.txt", "10.0.0.1");
    service.setReply("/tarnvale/maps.txt", "Alpha,Beta,Gamma");
    service.setReply("/tarnvale/utilities.txt", "Tool|Halo PC|http://example.org/t.zip");
    service.setReply("/tarnvale/pcmods2.txt", "Mod A|Alice|Map One|moda.zip");

    tarnvale::main *window = instance::main();
    window->getlistedbtn_Action();
    window->utilsbtn_Action();
    window->_settingsbtn_Action();
    window->_aboutbtn_Action();
    instance::dlwindow(window)->present();
    auto *getlisted = instance::getlisted();
    auto *utilities = instance::utilitieswin();
    if (!QTest::qWaitFor([&] {
            return getlisted->mapselect->count() == 3 &&
                   utilities->utilslist->topLevelItemCount() == 1;
        })) {
        say("lists did not arrive");
        return 1;
    }
    utilities->utilslist->setCurrentItem(utilities->utilslist->topLevelItem(0));
    say("ready");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        buffer[got] = 0;
        for (const QString &line : QString::fromUtf8(buffer).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList words = line.split(u' ');
            if (words.value(0) == u"quit") {
                QCoreApplication::quit();
                return;
            }
            if (words.value(0) == u"choose" && words.size() == 3) {
                for (QWidget *top : QApplication::topLevelWidgets()) {
                    if (auto *box = top->findChild<QComboBox *>(words[1]))
                        box->setCurrentIndex(words[2].toInt());
                }
            }
            say("done");
        }
    });
    return app.exec();
}
