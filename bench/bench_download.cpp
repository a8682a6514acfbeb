// One in-program download through the download window's own path (dlwindow::start, the
// request object with keepBody off, the .part file, the "<html>" test, the rename), without
// a display (offscreen) and with the desktop's boxes replaced by recorders.
//
//   bench_download BASE_URL AUTHOR FILE FOLDER [SIZE SHA256]
//
// Downloads BASE_URL/tarnvale/uploads/author/file (lower-cased) into FOLDER/FILE and prints
// one line: bytes, seconds from start() to the window's close, MiB/s, peak RSS (getrusage).
// With SIZE and SHA256 (what a mod list entry lists), the download is hashed as it is written
// and checked against them, as for such an entry.
// Exit status 1 when the window showed any message or question, or no file was saved.
// bench/bench_download.sh runs it against nginx beside curl -o.
#include "core/service.h"
#include "downloads/dlwindow.h"
#include "platform/platform.h"
#include "ui/application.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTextStream>
#include <sys/resource.h>

namespace {

class Quiet final : public tarnvale::platform::Browser,
                    public tarnvale::platform::Dialogs,
                    public tarnvale::platform::Sound,
                    public tarnvale::platform::Machine {
public:
    explicit Quiet(QString folder) : m_folder(std::move(folder)) {}
    void openUrl(const QString &url, std::function<void()>) override
    {
        said << QStringLiteral("browser: ") + url;
    }
    void message(QWidget *, const QString &text) override { said << text; }
    void unopened(QWidget *, const QString &url) override
    {
        said << QStringLiteral("not opened: ") + url;
    }
    bool question(QWidget *, const QString &, const QString &text) override
    {
        said << text;
        return false;
    }
    int choose(QWidget *, const QString &, const QString &text, const QStringList &buttons) override
    {
        said << text;
        return int(buttons.size() - 1);
    }
    void beep() override { said << QStringLiteral("beep"); }
    QString address() override { return QStringLiteral("127.0.0.1"); }
    QString appFolder() override { return m_folder; }

    QStringList said;

private:
    QString m_folder;
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    tarnvale::Application app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (args.size() != 5 && args.size() != 7) {
        err << "usage: bench_download BASE_URL AUTHOR FILE FOLDER [SIZE SHA256]\n";
        return 2;
    }
    const QString base = args[1], author = args[2], file = args[3], folder = args[4];
    std::optional<tarnvale::protocol::FileCheck> check;
    if (args.size() == 7) {
        check = tarnvale::protocol::readFileCheck(
            QStringLiteral("||||%1|%2").arg(args[5], args[6]).toStdString());
        if (!check) {
            err << "SIZE must be a byte count and SHA256 64 lower-case hex digits\n";
            return 2;
        }
    }

    Quiet quiet(folder);
    tarnvale::platform::install(&quiet, &quiet, &quiet, &quiet);
    tarnvale::service::setBaseUrl(base);
    app.dlto.clear(); // the application's folder itself: FOLDER
    app.medl = true;
    app.alertdl = false;

    QElapsedTimer clock;
    clock.start();
    QPointer<tarnvale::dlwindow> window = tarnvale::instance::dlwindow();
    window->show();
    tarnvale::Mod mod = tarnvale::Mod::fromTexts(author, file);
    mod.check = check;
    window->start(mod);
    if (window && !window->isClosed())
        QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    else
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const qint64 bytes = QFileInfo(folder + u'/' + file).size();
    out << "bytes " << bytes << " seconds " << QString::number(seconds, 'f', 3) << " MiB/s "
        << QString::number(bytes / 1048576.0 / seconds, 'f', 0) << " maxrss_kb " << usage.ru_maxrss
        << "\n";
    for (const QString &line : quiet.said)
        err << "said: " << line << "\n";
    tarnvale::platform::install(nullptr, nullptr, nullptr, nullptr);
    return quiet.said.isEmpty() && bytes > 0 ? 0 : 1;
}
