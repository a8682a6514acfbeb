// The download window and the Download hand-off, against an in-process
// service and recording doubles of the desktop.
#include "catalogue/mainwindow.h"
#include "core/service.h"
#include "downloads/dlwindow.h"
#include "downloads/sha256.h"
#include "downloads/transfer.h"
#include "settings/settingswin.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/refusedport.h"
#include "support/testmain.h"
#include "ui/application.h"
#include "ui/menu.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTreeView>
#include <QUrl>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tarnvale;

namespace {
// The path the service is asked for when Alice's ModA.ZIP downloads. It is in lower case although
// the author and file are given as Alice and ModA.ZIP. Tests register replies under it and compare
// the first request's path with it.
const QByteArray alicePath = "/tarnvale/uploads/alice/moda.zip";
// The name of the temporary file a download writes while receiving: the target name, a dot, eight
// lower-case hex digits, then the ".tarnvale-part" ending; onlyTemporaryFileWhileReceiving checks
// the one file it finds against this.
const QRegularExpression partName(QStringLiteral("^ModA\\.ZIP\\.[0-9a-f]{8}\\.tarnvale-part$"));
// A name in the temporary form that no running download holds. The sweep at a download's start
// removes such a file, and symlinksNotFollowed puts a link under this name to show that removing
// it leaves the link's target alone.
const QString leftover = QStringLiteral("Other.zip.0123abcd.tarnvale-part");

// Reference digest of a whole buffer in one go, as hex from download::Sha256. The background
// hasher's output and the checksums put in catalogue entries are compared against it.
QByteArray sha256Hex(const QByteArray &bytes)
{
    download::Sha256 hash;
    hash.add(bytes);
    return hash.hexDigest();
}

// An advisory lock on a file, as a download running in another copy of the program holds one.
struct LiveElsewhere {
    // O_CREAT makes the file when it is missing, and LOCK_EX without LOCK_NB waits until the lock
    // is granted. If the lock fails, the descriptor is closed and fd ends as -1, which the caller
    // checks before relying on the lock.
    explicit LiveElsewhere(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~LiveElsewhere()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The locked descriptor, or -1 when open or flock failed. The lock lasts until the destructor
    // closes it, which releases the lock.
    int fd;
};
} // namespace

// Each test starts from fresh fakes and the download settings that init sets, and cleanup closes
// any download window before the fakes go. Download windows come from instance::dlwindow(), which
// hands the same open window back to a second caller.
class TestDlWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<FakePlatform> platform;
    // The in-process catalogue service: replies are registered per path, hold() keeps requests
    // unanswered until release(), and requests keeps each raw request in arrival order. The
    // platform beside it owns the temporary app folder, records messages, questions, choices and
    // opened URLs, and answers dialogs from its answers and chosen lists.
    std::unique_ptr<FakeService> service;

    // The download folder as init configures it: dlto is relative, so it resolves under the
    // platform's temporary app folder. Tests that change dlto build their paths themselves.
    QString folder() const { return platform->folder.path() + QStringLiteral("/Mod Downloads"); }
    // Every name in the download folder, temporary files included.
    QStringList leftInFolder() const
    {
        // Hidden and System widen the default listing so that dot files and other special entries
        // are counted too, since a download must leave no entry of any kind behind.
        return QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                        QDir::System);
    }
    QByteArray saved(const QString &name) const
    {
        QFile file(folder() + u'/' + name);
        // A file that cannot be opened reads as "<missing>", so it never compares equal to an
        // empty body. This keeps a missing file apart from the empty one in
        // emptyBodySavedAsEmptyFile.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Starts a download as the main window's Download does, and returns the window.
    QPointer<dlwindow> startDownload(const QString &author, const QString &file)
    {
        // Every call gets the one download window. Calling start on it again while a download runs
        // is how secondDownloadDropsFirst replaces the first download.
        QPointer<dlwindow> window = instance::dlwindow();
        window->show();
        // There are three waits, so a transfer that keeps ending short is tried four times in all,
        // as truncatedTransferRejected counts.
        window->setRetryWaits({10, 10, 10}); // a transfer that ends short is retried at once
        window->start(author, file);
        return window;
    }
    static bool closes(const QPointer<dlwindow> &window, int ms = 5000)
    {
        // qWaitFor keeps the event loop turning until the window is gone or closed, or until ms
        // pass. The null check covers a window that deletes itself on closing.
        return QTest::qWaitFor([&] { return window.isNull() || window->isClosed(); }, ms);
    }
    // A fresh window with a request in flight that the service holds back, so that the test
    // can feed the handlers itself.
    QPointer<dlwindow> heldDownload(const QString &file = QStringLiteral("ModA.ZIP"))
    {
        // The service holds before the start, so the first request stays unanswered. The window is
        // then open with its temporary file made, and the test calls the socket handlers itself,
        // such as socket_ReceiveProgress and socket_PageReceived.
        service->hold();
        QPointer<dlwindow> window = startDownload(QStringLiteral("Alice"), file);
        // Waiting for the request makes sure the download has reached the service before the
        // caller feeds any handler.
        service->waitForRequests(1);
        return window;
    }
    // A 200 reply of bodySize bytes. A contentLength of -1 means no Content-Length was given, as
    // in the ending rows.
    static platform::HttpReply replyOf(qint64 bodySize, qint64 contentLength = -1)
    {
        platform::HttpReply reply;
        reply.status = 200;
        reply.bodySize = bodySize;
        reply.contentLength = contentLength;
        return reply;
    }

private slots:
    // Each test starts with a relative download folder and medl on, so Download opens the download
    // window rather than the browser (see handOff). alertdl is off, so a kept file brings no done
    // message.
    void init()
    {
        platform = std::make_unique<FakePlatform>();
        service = std::make_unique<FakeService>();
        App()->dlto = QStringLiteral("Mod Downloads");
        App()->medl = true;
        App()->alertdl = false;
    }
    void cleanup()
    {
        // The window is closed before the fakes are reset. The short wait after it lets the event
        // loop finish the close, so no window is left when the service and platform it uses are
        // destroyed.
        if (dlwindow *open = instance::dlwindow())
            open->close();
        QTest::qWait(1); // let closed windows go
        service.reset();
        platform.reset();
    }

    // --- figures ---------------------------------------------------------------------------

    // --- how a transfer ends ----------------------------------------------------------------

    void ending_data()
    {
        using download::Ending;
        using download::Verdict;
        // download::ending decides how a finished transfer ends. It works from the bytes received,
        // the announced length, the status, whether "<html>" was seen and the checksum verdict. It
        // calls the given commit function only on the way to keeping the file.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("expected"); // -1: none announced
        QTest::addColumn<bool>("errorStatus");
        QTest::addColumn<bool>("htmlSeen");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<bool>("commitWorks");
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<bool>("committed"); // whether the file was put in place at all
        const Verdict none = Verdict::Unchecked, same = Verdict::Matches,
                      differs = Verdict::Differs;
        // The rows set an order. A body shorter than announced is CutShort, whatever else holds. A
        // differing check is Differs, even with "<html>". An error status is ErrorPage even when
        // the check matches, and "<html>" is ErrorPage unless the check matches. Only then is
        // commit tried, and a failing commit gives FolderFailure.
        QTest::newRow("whole, announced")
            << qint64(10) << qint64(10) << false << false << none << true << Ending::Kept << true;
        QTest::newRow("whole, none announced")
            << qint64(10) << qint64(-1) << false << false << none << true << Ending::Kept << true;
        // Only fewer bytes than announced count as short, so 12 bytes of an announced 10 are kept
        // as a whole file.
        QTest::newRow("more than announced")
            << qint64(12) << qint64(10) << false << false << none << true << Ending::Kept << true;
        // An announced length of 0 with 0 bytes received is a whole, empty file, not a short one.
        QTest::newRow("empty, announced empty")
            << qint64(0) << qint64(0) << false << false << none << true << Ending::Kept << true;
        QTest::newRow("cut short") << qint64(9) << qint64(10) << false << false << none << true
                                   << Ending::CutShort << false;
        QTest::newRow("cut short error page")
            << qint64(9) << qint64(10) << true << true << none << true << Ending::CutShort << false;
        QTest::newRow("cut short, checked") << qint64(9) << qint64(10) << false << false << differs
                                            << true << Ending::CutShort << false;
        QTest::newRow("error status") << qint64(10) << qint64(10) << true << false << none << true
                                      << Ending::ErrorPage << false;
        QTest::newRow("<html>") << qint64(10) << qint64(10) << false << true << none << true
                                << Ending::ErrorPage << false;
        // The error page is decided before commit, so a commit that would fail is never reached
        // and committed stays false.
        QTest::newRow("<html>, folder gone") << qint64(10) << qint64(-1) << false << true << none
                                             << false << Ending::ErrorPage << false;
        // Here commit is called once and fails, so committed is true and the ending is
        // FolderFailure.
        QTest::newRow("folder failure") << qint64(10) << qint64(10) << false << false << none
                                        << false << Ending::FolderFailure << true;
        QTest::newRow("checked, matches")
            << qint64(10) << qint64(10) << false << false << same << true << Ending::Kept << true;
        QTest::newRow("checked, differs") << qint64(10) << qint64(10) << false << false << differs
                                          << true << Ending::Differs << false;
        QTest::newRow("checked, differs, <html>") << qint64(10) << qint64(10) << false << true
                                                  << differs << true << Ending::Differs << false;
        // The catalogue vouches for those very bytes: a mod that holds "<html>" is kept.
        QTest::newRow("checked, matches, <html>")
            << qint64(10) << qint64(10) << false << true << same << true << Ending::Kept << true;
        QTest::newRow("checked, matches, error status")
            << qint64(10) << qint64(10) << true << false << same << true << Ending::ErrorPage
            << false;
    }
    void ending()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, expected);
        QFETCH(bool, errorStatus);
        QFETCH(bool, htmlSeen);
        QFETCH(download::Verdict, verdict);
        QFETCH(bool, commitWorks);
        QFETCH(download::Ending, ending);
        QFETCH(bool, committed);
        // commits counts the calls to the commit function. committed means it ran exactly once;
        // every other row, ending in neither Kept nor FolderFailure, must leave it at 0.
        int commits = 0;
        const download::Ending got =
            download::ending({size, expected, errorStatus, htmlSeen, verdict}, [&] {
                ++commits;
                return commitWorks;
            });
        QCOMPARE(got, ending);
        QCOMPARE(commits, committed ? 1 : 0);
    }

    // progressPercent gives the share of total received as a whole percent, truncated, and no
    // figure when total is 0. It is not capped at 100 and takes 64-bit sizes, so 3 GiB of 6 GiB
    // gives 50.
    void progressFigure_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent"); // -1: no figure
        QTest::newRow("29 of 100 truncates 28.999...") << qint64(29) << qint64(100) << 28;
        QTest::newRow("0 of 500") << qint64(0) << qint64(500) << 0;
        QTest::newRow("500 of 500") << qint64(500) << qint64(500) << 100;
        // A total of 0 gives no figure at all, which value_or(-1) turns into -1 for the
        // comparison.
        QTest::newRow("no total") << qint64(1234) << qint64(0) << -1;
        QTest::newRow("more than announced") << qint64(150) << qint64(100) << 150;
        QTest::newRow("beyond 2 GiB") << (qint64(3) << 30) << (qint64(6) << 30) << 50;
    }
    void progressFigure()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(download::progressPercent(received, total).value_or(-1), percent);
    }

    // In the window the bar stops at 100 while the title shows the uncapped figure, and a report
    // with no total leaves both at the earlier 7%.
    void progressShown_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("title");
        QTest::newRow("29/100") << qint64(29) << qint64(100) << 28 << "Download :: 28%";
        QTest::newRow("0/500") << qint64(0) << qint64(500) << 0 << "Download :: 0%";
        QTest::newRow("500/500") << qint64(500) << qint64(500) << 100 << "Download :: 100%";
        QTest::newRow("no total: unchanged") << qint64(40) << qint64(0) << 7 << "Download :: 7%";
        QTest::newRow("above 100") << qint64(150) << qint64(100) << 100 << "Download :: 150%";
    }
    void progressShown()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, bar);
        QFETCH(QString, title);
        QPointer<dlwindow> window = heldDownload();
        // Before any progress the title ends in the separator alone and the bar stands at 0.
        QCOMPARE(window->windowTitle(), QStringLiteral("Download :: "));
        QCOMPARE(window->pbar->value(), 0);
        // A first figure of 7 of 100 comes before each row's figure, so the no-total row can show
        // that the bar and title stay where they were.
        window->download_Progress(7, 100); // an earlier figure
        window->download_Progress(received, total);
        QCOMPARE(window->pbar->value(), bar);
        QCOMPARE(window->windowTitle(), title);
    }

    // kilobytes divides by 1024 and rounds to the nearest whole number, with a half going up. So
    // 1535 (1.499) gives 1, 1536 (exactly 1.5) gives 2, 2047 gives 2 and 100 gives 0. It works in
    // 64 bits, so 5 GiB gives 5 << 20.
    void kilobytes_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("kb");
        QTest::newRow("1,048,576") << qint64(1048576) << qint64(1024);
        QTest::newRow("2,047") << qint64(2047) << qint64(2);
        QTest::newRow("1,535") << qint64(1535) << qint64(1);
        QTest::newRow("100") << qint64(100) << qint64(0);
        QTest::newRow("0") << qint64(0) << qint64(0);
        QTest::newRow("512, a half, goes up") << qint64(512) << qint64(1);
        QTest::newRow("1,536, a half, goes up") << qint64(1536) << qint64(2);
        QTest::newRow("5 GiB") << (qint64(5) << 30) << (qint64(5) << 20);
    }
    void kilobytes()
    {
        QFETCH(qint64, length);
        QFETCH(qint64, kb);
        QCOMPARE(download::kilobytes(length), kb);
    }

    // --- the "<html>" test on the stream ----------------------------------------------------

    void sniffer_data()
    {
        // The sniffer looks for "<html>" in any case across the pieces it is fed, so what it has
        // matched carries over from one feed to the next.
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<bool>("found");
        QTest::newRow("lower") << QByteArrayList{"abc<html>def"} << true;
        QTest::newRow("upper") << QByteArrayList{"<HTML>"} << true;
        QTest::newRow("mixed") << QByteArrayList{"x<hTmL>"} << true;
        QTest::newRow("at the end") << QByteArrayList{"xxxxxxx", "<html>"} << true;
        QTest::newRow("split 1|5") << QByteArrayList{"zz<", "html>zz"} << true;
        QTest::newRow("split 3|3") << QByteArrayList{"zz<ht", "ml>"} << true;
        QTest::newRow("split 5|1") << QByteArrayList{"<HTML", ">"} << true;
        QTest::newRow("one byte a piece")
            << QByteArrayList{"q", "<", "H", "t", "m", "L", ">", "q"} << true;
        QTest::newRow("over three pieces") << QByteArrayList{"aaaa<h", "t", "ml>bbbb"} << true;
        // A space before the closing bracket breaks the tag, so it is not found.
        QTest::newRow("no close") << QByteArrayList{"<html", " >"} << false;
        QTest::newRow("other tag") << QByteArrayList{"<head><body>"} << false;
        // A tag that never completes is not found, even at the end of the stream.
        QTest::newRow("unfinished") << QByteArrayList{"<htm"} << false;
        QTest::newRow("plain 404") << QByteArrayList{"404 Not Found"} << false;
        // With no pieces fed at all, nothing is found.
        QTest::newRow("empty") << QByteArrayList{} << false;
        // Non-ASCII bytes between the brackets do not count as the tag.
        QTest::newRow("high bytes") << QByteArrayList{QByteArray("<\xc8\xd4\xcd\xcc>", 6)} << false;
    }
    void sniffer()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(bool, found);
        download::HtmlSniffer sniffer;
        for (const QByteArray &piece : pieces)
            sniffer.feed(piece);
        QCOMPARE(sniffer.found(), found);
    }

    // A body that holds "<html>" split across two pieces is an error page for the window.
    void errorPageSplitAcrossPieces()
    {
        QPointer<dlwindow> window = heldDownload();
        // The pieces "ab<HT" and "ml>cd" reach the handler separately, with received counts of 5
        // and then 10 and no total. Neither piece holds the whole tag.
        window->download()->socket_ReceiveProgress(5, 0, "ab<HT");
        window->download()->socket_ReceiveProgress(10, 0, "ml>cd");
        // The reply's bodySize of 10 equals the bytes fed, so the body is whole and "<html>" alone
        // makes it an error page.
        window->download()->socket_PageReceived(replyOf(10));
        QVERIFY(closes(window));
        // There is one question, the offer of the browser, and the folder is empty: the temporary
        // file was removed and nothing was kept under any name.
        QCOMPARE(platform->questions.size(), 1);
        QCOMPARE(leftInFolder(), QStringList());
    }

    // --- completed transfers ----------------------------------------------------------------

    void goodDownloadSavedUnderRequestedName()
    {
        // The length is given, so the bytes after the NUL are kept. With CR, LF and NUL inside,
        // the saved file must be exactly these 20 bytes, untouched by any text handling.
        const QByteArray body = QByteArray("PK\x03\x04 mod bytes\r\n\0end", 20);
        service->setReply(alicePath, body);
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        // The window shows the requested name at once, before any data arrives.
        QCOMPARE(window->EditField1->text(), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        // The path asked for is the author and file, lower-cased, under the uploads path.
        QCOMPARE(FakeService::requestPath(service->requests.value(0)), alicePath);
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")), body);
        QCOMPARE(platform->messages, QStringList()); // alertdl off: no message at all
        QCOMPARE(platform->questions, QStringList());
    }

    // The done message, with a button that shows the file's folder through the desktop.
    void sizeMessageWhenAlertOn_data()
    {
        QTest::addColumn<int>("button");
        QTest::newRow("OK") << 1;
        QTest::newRow("Show in Folder") << 0;
    }
    void sizeMessageWhenAlertOn()
    {
        QFETCH(int, button);
        App()->alertdl = true;
        // 2047 bytes show as "2 kb" in the message, by the rounding that kilobytes applies.
        service->setReply(alicePath, QByteArray(2047, 'm'));
        QStringList seenThen;
        // whileModal runs while the dialog is up and records the folder at that moment, so the
        // file must already be in place when the message shows.
        platform->whileModal = [&](const QString &) { seenThen = leftInFolder(); };
        // chosen picks a button by its index in the choice text: 0 is Show in Folder and 1 is OK.
        platform->chosen = {button};
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(platform->choices,
                 QStringList{QStringLiteral("Tarnvale: Your download is done (2 kb) Scanning for "
                                            "errors... [Show in Folder|OK]")
                                 .replace(QStringLiteral("Tarnvale"),
                                          QCoreApplication::applicationName())});
        QCOMPARE(seenThen, QStringList{QStringLiteral("ModA.ZIP")}); // saved before the message
        // Show in Folder hands the folder's file URL to the desktop; OK opens nothing.
        QCOMPARE(platform->opened, button == 0
                                       ? QStringList{QUrl::fromLocalFile(folder()).toString()}
                                       : QStringList());
    }

    void emptyBodySavedAsEmptyFile()
    {
        App()->alertdl = true;
        // An empty body is still a whole download: it is saved as an empty file, and the done
        // message says 0 kb.
        service->setReply(alicePath, QByteArray());
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")), QByteArray());
        QCOMPARE(platform->choices.size(), 1);
        QVERIFY(platform->choices[0].contains(
            QStringLiteral("Your download is done (0 kb) Scanning for errors...")));
        QCOMPARE(platform->questions, QStringList());
    }

    void errorPageQuestion_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status"); // -1: the service closes without a word
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("done"); // "Your download is done" comes first
        QTest::newRow("<HTML> 200, Yes") << QByteArray("x<HTML>y") << 200 << true << true;
        QTest::newRow("mod holding <html> 200, No")
            << QByteArray("PK\x03\x04..<html>..") << 200 << false << true;
        // An error status is never kept as the mod, with or without "<html>", and never
        // said to be done.
        QTest::newRow("<html> 500, Yes")
            << QByteArray("<html><body>broken</body></html>") << 500 << true << false;
        QTest::newRow("plain text 500, No")
            << QByteArray("Internal error") << 500 << false << false;
        QTest::newRow("mod bytes 302, No") << QByteArray("PK\x03\x04") << 302 << false << false;
        QTest::newRow("no reply at all, No") << QByteArray() << -1 << false << false;
    }
    void errorPageQuestion()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, yes);
        QFETCH(bool, done);
        App()->alertdl = true;
        // With a status of -1 the body is sent raw as the service's entire answer, and an empty
        // body means the connection closes with no reply at all.
        if (status < 0)
            service->setRawReply(alicePath, body);
        else
            service->setReply(alicePath, body, status);
        // answers supplies Yes or No to the questions in order, here to the one error question.
        platform->answers = {yes};
        QList<QStringList> seen;
        // Each modal dialog appends the folder's listing at that moment. seen gets one entry for
        // the done message, when there is one, and one for the question.
        platform->whileModal = [&](const QString &) { seen.append(leftInFolder()); };
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        // The size message first when the reply was a success, then the question; no file of
        // any name at either.
        QCOMPARE(platform->messages.size(), done ? 1 : 0);
        if (done)
            QVERIFY(platform->messages[0].startsWith(QStringLiteral("Your download is done (")));
        QCOMPARE(platform->questions,
                 QStringList{QStringLiteral(
                     "Error!: Error! The server seems to have sent back a 404 or 400 error, "
                     "would you like to use your browser to download this file?")});
        // Both listings are empty, so nothing is kept while the message or the question is up.
        QCOMPARE(seen, (done ? QList<QStringList>{{}, {}} : QList<QStringList>{{}}));
        QCOMPARE(leftInFolder(), QStringList());
        // Yes opens the file's URL in the browser: the base URL and the path, lower-cased
        // together.
        QCOMPARE(platform->opened,
                 yes ? QStringList{(service->baseUrl() + QString::fromLatin1(alicePath)).toLower()}
                     : QStringList());
    }

    // A file the catalogue lists but the service lacks: said so, with the way to tell the
    // catalogue; no "done", no browser (it would fetch the same missing file), no file.
    void missingFileTold_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("an error page") << QByteArray("<html><body>gone</body></html>");
        QTest::newRow("plain text") << QByteArray("404 Not Found");
    }
    void missingFileTold()
    {
        QFETCH(QByteArray, body);
        App()->alertdl = true;
        // A 404 is told apart from other error statuses. It brings a message naming the service's
        // base URL, with no question, no browser and no file, whatever the body holds.
        service->setReply(alicePath, body, 404);
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(platform->messages,
                 QStringList{QStringLiteral("The catalogue lists ModA.ZIP, but the file is "
                                            "missing from the catalogue service at %1 (Error: "
                                            "404). Nothing was saved.\nReport > Broken Link "
                                            "tells the catalogue.")
                                 .arg(service->baseUrl())});
        QCOMPARE(platform->questions, QStringList());
        QCOMPARE(platform->opened, QStringList());
        QCOMPARE(leftInFolder(), QStringList());
    }

    void truncatedTransferRejected_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Yes") << true;
        QTest::newRow("No") << false;
    }
    void truncatedTransferRejected()
    {
        QFETCH(bool, yes);
        App()->alertdl = true;
        // The raw HTTP/1.0 reply announces 100 bytes but sends 40 and then closes, so every
        // attempt ends short.
        service->setRawReply(alicePath, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                            QByteArray(40, 'm'));
        platform->answers = {yes};
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        // Tried again three times, each time for the whole file: the reply gave no validator.
        QCOMPARE(service->requests.size(), 4);
        // No request asks for part of the file: each retry starts again from byte 0.
        for (const QByteArray &request : std::as_const(service->requests))
            QVERIFY2(!request.contains("Range"), request.constData());
        QCOMPARE(leftInFolder(), QStringList());
        QCOMPARE(platform->messages, QStringList()); // no "download is done"
        // After the last attempt a single question gives the byte counts and offers the browser;
        // Yes opens one URL.
        QCOMPARE(platform->questions.size(), 1);
        QVERIFY2(platform->questions[0].contains(
                     QStringLiteral("cut short: 40 bytes of 100 bytes arrived.")),
                 qPrintable(platform->questions[0]));
        QCOMPARE(platform->opened.size(), yes ? 1 : 0);
    }

    // The body is what its Content-Length says: bytes after it are not the file.
    void moreThanAnnouncedNotRead()
    {
        // The body announced as 2 bytes is followed by "cd". Only "ab" is saved, and no error is
        // raised.
        service->setRawReply(alicePath, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabcd");
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")), QByteArray("ab"));
    }

    // A file of the mod's name in the folder is never replaced without asking. `listed`: the
    // mod lists the new file's size and SHA-256. `answer`: the button chosen (Replace, Keep
    // Both, Cancel), or for the catalogue's own file 1 for Yes and 0 for No.
    void sameNameFile_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("after"); // the folder's files, "name=content"
        const QByteArray other("an older, longer download");
        // Identical means listed and the old bytes equal "new". Then a Yes/No question is asked,
        // and answer 0 means No: the existing file stays and the service is asked nothing.
        QTest::newRow("identical: not again")
            << QByteArray("new") << true << 0 << QStringList{"ModA.ZIP=new"};
        QTest::newRow("identical: again")
            << QByteArray("new") << true << 1 << QStringList{"ModA.ZIP=new"};
        QTest::newRow("different: replace") << other << true << 0 << QStringList{"ModA.ZIP=new"};
        // Keep Both saves the download under the name that freeName finds and leaves the old file
        // as it was.
        QTest::newRow("different: keep both")
            << other << true << 1
            << QStringList{"ModA (2).ZIP=new", "ModA.ZIP=an older, longer download"};
        QTest::newRow("different: cancel")
            << other << true << 2 << QStringList{"ModA.ZIP=an older, longer download"};
        // Without a listed check nothing says the file is the catalogue's: the user decides.
        QTest::newRow("unlisted, same bytes: keep both")
            << QByteArray("new") << false << 1 << QStringList{"ModA (2).ZIP=new", "ModA.ZIP=new"};
    }
    void sameNameFile()
    {
        QFETCH(QByteArray, old);
        QFETCH(bool, listed);
        QFETCH(int, answer);
        QFETCH(QStringList, after);
        QVERIFY(QDir().mkpath(folder()));
        QFile file(folder() + QStringLiteral("/ModA.ZIP"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
        file.close();
        service->setReply(alicePath, "new");
        // Only a listed check whose bytes equal the old file makes it the catalogue's own file.
        // That turns the three-button choice into a Yes/No question.
        const bool same = listed && old == "new";
        if (same)
            platform->answers = {answer == 1};
        else
            platform->chosen = {answer};
        Mod mod = Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        if (listed) {
            download::Sha256 hash;
            hash.add("new");
            // 3 is the length of "new" and the digest is its SHA-256, so the download matches the
            // listing.
            mod.check = protocol::FileCheck{3, hash.hexDigest().toStdString()};
        }
        QPointer<dlwindow> window = instance::dlwindow();
        window->show();
        // start(mod) carries the check; the start(author, file) form has none to give.
        window->start(mod);
        QVERIFY(closes(window));
        // Messages name the folder with native separators.
        const QString where = QDir::toNativeSeparators(folder());
        if (same) {
            QCOMPARE(platform->questions,
                     QStringList{QStringLiteral("Download: You already have ModA.ZIP in %1: it is "
                                                "the file the catalogue lists. Download it again?")
                                     .arg(where)});
        } else {
            QCOMPARE(
                platform->choices,
                QStringList{QStringLiteral("Download: ModA.ZIP already exists in %1. Replace "
                                           "it with the download, or keep both (the download "
                                           "saved as ModA (2).ZIP)? [Replace|Keep Both|Cancel]")
                                .arg(where)});
        }
        // Only an answer that downloads asks the service.
        const bool downloads = same ? answer == 1 : answer != 2;
        // Replace and Keep Both download, while Cancel, and No to the question, make no request.
        QCOMPARE(service->requests.size(), downloads ? 1 : 0);
        QStringList seen;
        // Each entry becomes "name=content", so the comparison checks names and contents together.
        for (const QString &name : leftInFolder())
            seen.append(name + u'=' + QString::fromLatin1(saved(name)));
        QCOMPARE(seen, after);
        QCOMPARE(platform->messages, QStringList());
    }

    void freeName_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("free");
        // freeName puts " (n)" before the first dot that is not at the start of the name, counting
        // n up from 2 to the first name the folder lacks.
        QTest::newRow("extension") << QStringList{"Gulch.zip"} << "Gulch.zip"
                                   << "Gulch (2).zip";
        QTest::newRow("taken twice") << QStringList{"Gulch.zip", "Gulch (2).zip"} << "Gulch.zip"
                                     << "Gulch (3).zip";
        QTest::newRow("two extensions") << QStringList{"Gulch.tar.gz"} << "Gulch.tar.gz"
                                        << "Gulch (2).tar.gz";
        QTest::newRow("none") << QStringList{"Gulch"} << "Gulch"
                              << "Gulch (2)";
        // A leading dot starts no extension, so the number goes at the end of the name.
        QTest::newRow("leading dot") << QStringList{".gulch"} << ".gulch"
                                     << ".gulch (2)";
        // The name is used literally: the "%1" and "%2" in it are not replaced.
        QTest::newRow("percent signs") << QStringList{"a%2%1.zip"} << "a%2%1.zip"
                                       << "a%2%1 (2).zip";
    }
    void freeName()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, name);
        QFETCH(QString, free);
        QVERIFY(QDir().mkpath(folder()));
        // Opening each file for writing creates it empty, and it is closed when f goes out of
        // scope.
        for (const QString &p : present) {
            QFile f(folder() + u'/' + p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QCOMPARE(download::freeName(folder(), name), free);
    }

    // --- streaming --------------------------------------------------------------------------

    void onlyTemporaryFileWhileReceiving()
    {
        // With the request held, the folder already holds the one temporary file before any byte
        // has come.
        QPointer<dlwindow> window = heldDownload();
        const QStringList temporary = leftInFolder();
        QCOMPARE(temporary.size(), 1);
        QVERIFY2(partName.match(temporary[0]).hasMatch(), qPrintable(temporary[0]));
        // Bytes go into the temporary file as they arrive; the target name appears only once the
        // page is complete.
        window->download()->socket_ReceiveProgress(3, 6, "abc");
        window->download()->socket_ReceiveProgress(6, 6, "def");
        QCOMPARE(leftInFolder(), temporary);
        // 6 bytes of an announced 6 make the transfer whole, so the temporary file becomes
        // ModA.ZIP.
        window->download()->socket_PageReceived(replyOf(6, 6));
        QVERIFY(closes(window));
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")), QByteArray("abcdef"));
    }

    // Temporary files a crashed run left go at the next start of any download into the folder;
    // one that another running copy holds, and other programs' partial files, stay.
    void leftoversSweptLiveOnesKept()
    {
        QVERIFY(QDir().mkpath(folder()));
        const QString live = QStringLiteral("Live.zip.89abcdef.tarnvale-part");
        // Each foreign name misses the temporary form in one way: no marker, a marker not at the
        // end, or upper-case hex digits. The sweep must leave all three.
        const QStringList foreign{QStringLiteral("Other.zip.part"),
                                  QStringLiteral("notes.0123abcd.tarnvale-part.txt"),
                                  QStringLiteral("x.0123ABCD.tarnvale-part")};
        // A named list: a range over `QStringList(...) << x` would walk a destroyed temporary.
        const QStringList files = QStringList(foreign) << leftover;
        for (const QString &name : files) {
            QFile file(folder() + u'/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("partial");
        }
        // The lock is held until other goes out of scope, so it stands through the whole download.
        LiveElsewhere other(folder() + u'/' + live);
        QVERIFY(other.fd >= 0);
        service->setReply(alicePath, "mod");
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        // What stays is the foreign files, the locked one and the new download; only leftover is
        // gone. Both lists are sorted, so listing order does not matter.
        QStringList expected = QStringList(foreign) << live << QStringLiteral("ModA.ZIP");
        expected.sort();
        QStringList left = leftInFolder();
        left.sort();
        QCOMPARE(left, expected);
    }

    // A first download creates the download folder; when it ends without a file (Cancel, an
    // error page, a failure) the folders it created go again, while empty. A folder that was
    // there before stays.
    void createdFolderGoesWhenLeftEmpty_data()
    {
        QTest::addColumn<QString>("dlto");
        QTest::addColumn<bool>("existed");
        QTest::addColumn<QString>("ending");
        // In every ending no file is kept. The nested row shows that every level the download
        // created goes, not only the last.
        QTest::newRow("cancel") << "Mod Downloads" << false << "cancel";
        QTest::newRow("cancel, nested") << "a/b/Mods" << false << "cancel";
        QTest::newRow("error page") << "Mod Downloads" << false << "404";
        QTest::newRow("request failed") << "Mod Downloads" << false << "error";
        QTest::newRow("cancel, folder was there") << "Mod Downloads" << true << "cancel";
    }
    void createdFolderGoesWhenLeftEmpty()
    {
        QFETCH(QString, dlto);
        QFETCH(bool, existed);
        QFETCH(QString, ending);
        const QDir app(platform->folder.path());
        if (existed)
            QVERIFY(app.mkpath(dlto));
        App()->dlto = dlto;
        QPointer<dlwindow> window;
        if (ending == u"cancel") {
            window = heldDownload();
            // The folder exists while the request is held: it was made when the download started,
            // before any data.
            QVERIFY(app.exists(dlto));
            QTest::mouseClick(window->dlstop, Qt::LeftButton);
        } else if (ending == u"404") {
            service->setReply(alicePath, "gone", 404);
            window = startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        } else {
            // refusedBaseUrl points the service at an address that refuses connections, so the
            // request fails.
            service::setBaseUrl(refusedBaseUrl());
            window = startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        }
        QVERIFY(closes(window));
        // Only a folder that existed before the download is still there; otherwise every level
        // created is gone.
        QCOMPARE(app.exists(dlto), existed);
        // The app folder holds only dlto's first segment when the folder existed before, and
        // nothing otherwise.
        QCOMPARE(app.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 existed ? QStringList{dlto.section(u'/', 0, 0)} : QStringList{});
    }

    void largeBodyStreamed()
    {
        // 8 MiB of a pattern, in the pieces the socket hands out; the request object keeps none.
        QByteArray body(8 << 20, Qt::Uninitialized);
        // Byte i is i*7 plus i/977, masked to a byte, so the pattern shifts with position and a
        // misplaced or repeated piece would show.
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char((i * 7 + i / 977) & 0xff);
        // With every "<" replaced, "<html>" can never appear, so the body is not taken for an
        // error page.
        body.replace("<", "(");
        service->setReply(alicePath, body);
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        // The spy is attached before the event loop runs again. The transfer cannot have finished
        // yet, so its one finished signal is caught.
        QSignalSpy ends(window->download(), &download::Download::finished);
        // It waits 20 s here, not the default 5 s, for the 8 MiB transfer.
        QVERIFY(closes(window, 20000));
        QCOMPARE(ends.size(), 1);
        // The finished signal carries an Outcome whose kind must be Kept.
        QCOMPARE(ends[0][0].value<download::Outcome>().kind, download::Outcome::Kept);
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")) == body, true);
    }

    // --- Cancel, a second Download, failures -------------------------------------------------

    void cancelLeavesNothing()
    {
        QPointer<dlwindow> window = heldDownload();
        // 3 bytes arrive before Stop, so a temporary file with content exists when Stop is
        // clicked.
        window->download()->socket_ReceiveProgress(3, 100, "abc");
        window->dlstop->click();
        QVERIFY(closes(window));
        // The held request is answered only after the window closed. The wait gives a late reply
        // time to write, and nothing must appear.
        service->setReply(alicePath, "late");
        service->release();
        QTest::qWait(100);
        QCOMPARE(leftInFolder(), QStringList());
        QCOMPARE(platform->messages, QStringList());
    }

    void closeBoxLeavesNothing()
    {
        QPointer<dlwindow> window = heldDownload();
        window->download()->socket_ReceiveProgress(3, 100, "abc");
        // The close box ends the download just as Stop does.
        window->close();
        QVERIFY(closes(window));
        QCOMPARE(leftInFolder(), QStringList());
    }

    void secondDownloadDropsFirst()
    {
        service->setReply(alicePath, "first");
        service->setReply("/tarnvale/uploads/bob/modb.zip", "second");
        // Both replies are registered first, then held, so both requests stay pending until
        // release.
        service->hold();
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(service->waitForRequests(1));
        QPointer<dlwindow> again = startDownload(QStringLiteral("Bob"), QStringLiteral("ModB.zip"));
        // The second start reuses the open window and shows the new name in it.
        QCOMPARE(again, window); // the same window
        QCOMPARE(window->EditField1->text(), QStringLiteral("ModB.zip"));
        QVERIFY(service->waitForRequests(2));
        // The spy is on the Download in place after the second start. After release it finishes
        // once, and only the second file is saved.
        QSignalSpy ends(window->download(), &download::Download::finished);
        service->release();
        QVERIFY(closes(window));
        QCOMPARE(ends.size(), 1);
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModB.zip")});
        QCOMPARE(saved(QStringLiteral("ModB.zip")), QByteArray("second"));
    }

    void failedRequestTold()
    {
        // The refused connection is reported with its error number, the service's address and the
        // file's name.
        service::setBaseUrl(refusedBaseUrl());
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(platform->messages,
                 QStringList{QStringLiteral("Error: 0\nThe catalogue service at "
                                            "%1 refused the connection; it may "
                                            "not be running.\nThe download of ModA.ZIP stopped; "
                                            "nothing was saved.")
                                 .arg(service::baseUrl())});
        QCOMPARE(leftInFolder(), QStringList());
    }

    void stalledRequestTold()
    {
        QPointer<dlwindow> window = heldDownload();
        // The stall is reported straight to the handler, so the test does not wait 60 s.
        window->download()->socket_Error(platform::HttpRequest::StalledError);
        QVERIFY(closes(window));
        QCOMPARE(platform->messages,
                 QStringList{QStringLiteral("Error: 1000\nThe catalogue service at %1 gave no "
                                            "answer for 60 s.\nThe download of ModA.ZIP "
                                            "stopped; nothing was saved.")
                                 .arg(service->baseUrl())});
        QCOMPARE(leftInFolder(), QStringList());
    }

    // --- a running download is never dropped without asking ----------------------------------

    // The main window with the list shown, a download of ModA.ZIP held at 14 bytes of 100, and
    // ModB.zip selected.
    std::unique_ptr<tarnvale::main> mainWithDownloadAt14()
    {
        // The list reply separates entries with ";" and fields with "|"; the second field is the
        // author and the fourth the file.
        service->setReply("/tarnvale/pcmods2.txt",
                          "Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map|ModB.zip");
        service->setReply("/tarnvale/uploads/bob/modb.zip", "mod b");
        std::unique_ptr<tarnvale::main> window(instance::main());
        window->gameselect->setCurrentIndex(2);
        // It returns null on a timeout, and each caller checks the result with QVERIFY.
        if (!QTest::qWaitFor([&] { return window->gameselect->isEnabled(); }))
            return nullptr;
        service->hold();
        window->mods->setCurrentIndex(window->mods->model()->index(0, 0));
        window->downloadbtn->click();
        // There are two requests: the list, then ModA.ZIP, which the service now holds.
        if (!service->waitForRequests(2))
            return nullptr;
        download::Download *running = instance::dlwindow()->download();
        // A head announcing 100 bytes followed by 14 bytes puts the running download at 14 of 100,
        // the figures the questions quote.
        platform::HttpReply head;
        head.status = 200;
        head.contentLength = 100;
        running->socket_HeadReceived(head);
        running->socket_ReceiveProgress(14, 100, QByteArray(14, 'a'));
        // With ModB.zip selected, Download now means a different mod from the one running.
        window->mods->setCurrentIndex(window->mods->model()->index(1, 0));
        return window;
    }

    void secondDownloadAsks_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Yes: the second one") << true;
        QTest::newRow("No: the first one goes on") << false;
    }
    void secondDownloadAsks()
    {
        QFETCH(bool, yes);
        std::unique_ptr<tarnvale::main> window = mainWithDownloadAt14();
        QVERIFY(window);
        QPointer<dlwindow> dl = instance::dlwindow();
        // The title shows 14% from the progress fed in.
        QCOMPARE(dl->windowTitle(), QStringLiteral("Download :: 14%"));
        platform->answers = {yes};
        // The question is asked during the click, and the running download goes on while it is
        // open.
        window->downloadbtn->click();
        QCOMPARE(platform->questions,
                 QStringList{QStringLiteral("Download: ModA.ZIP is still downloading: 14 bytes of "
                                            "100 bytes arrived. Stop that download and download "
                                            "ModB.zip instead?")});
        // Right after the answer a download is running either way: the first one for No, the new
        // one for Yes.
        QVERIFY(dl->download()->isRunning());
        if (!yes) {
            QCOMPARE(dl->requestedMod().file, QStringLiteral("ModA.ZIP"));
            QCOMPARE(dl->EditField1->text(), QStringLiteral("ModA.ZIP"));
            QCOMPARE(dl->download()->received(), 14);
            QTest::qWait(50);
            // After No the request count stays at the list and the first file.
            QCOMPARE(service->requests.size(), 2); // nothing more asked
            return;
        }
        QVERIFY(service->waitForRequests(3));
        // After Yes a third request goes out, for ModB.zip.
        QCOMPARE(FakeService::requestPath(service->requests[2]),
                 QByteArray("/tarnvale/uploads/bob/modb.zip"));
        QCOMPARE(dl->EditField1->text(), QStringLiteral("ModB.zip"));
        service->release();
        QVERIFY(closes(dl));
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModB.zip")});
    }

    // Download of the mod that is downloading brings its window forward; nothing restarts.
    void sameModAgainAsksNothing()
    {
        std::unique_ptr<tarnvale::main> window = mainWithDownloadAt14();
        QVERIFY(window);
        // This selects the row that is already downloading.
        window->mods->setCurrentIndex(window->mods->model()->index(0, 0));
        window->downloadbtn->click();
        // No question is asked, no new request goes out, and the running download keeps its 14
        // bytes.
        QCOMPARE(platform->questions, QStringList());
        QCOMPARE(instance::dlwindow()->download()->received(), 14);
        QTest::qWait(50);
        QCOMPARE(service->requests.size(), 2);
    }

    void quitAsks_data()
    {
        QTest::addColumn<bool>("menu"); // Quit in the menu, else the close box
        QTest::addColumn<bool>("yes");
        QTest::newRow("close box, No") << false << false;
        QTest::newRow("close box, Yes") << false << true;
        QTest::newRow("Quit, No") << true << false;
    }
    void quitAsks()
    {
        QFETCH(bool, menu);
        QFETCH(bool, yes);
        std::unique_ptr<tarnvale::main> owned = mainWithDownloadAt14();
        QVERIFY(owned);
        // Ownership moves to a QPointer because closing may delete the window; only the No rows
        // delete it here.
        QPointer<tarnvale::main> window = owned.release();
        QPointer<dlwindow> dl = instance::dlwindow();
        platform->answers = {yes};
        if (menu) {
            instance::menu()->item(QStringLiteral("FileQuit"))->trigger();
            // QTRY_COMPARE waits for the question, since Quit from the menu may ask after the
            // trigger returns.
            QTRY_COMPARE(platform->questions.size(), 1);
        } else {
            window->close();
        }
        QCOMPARE(platform->questions,
                 QStringList{QStringLiteral("Download: ModA.ZIP is still downloading: 14 bytes of "
                                            "100 bytes arrived. Stop that download and quit?")});
        if (!yes) {
            QVERIFY(!window->isClosed());
            QVERIFY(dl && dl->download()->isRunning());
            // On No the window stays open and is deleted by hand, since the unique_ptr gave it up.
            delete window.data();
            return;
        }
        QVERIFY(window.isNull() || window->isClosed());
        // Deferred deletes run now, so a window scheduled for deletion is gone before the checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dl.isNull() || !dl->download()->isRunning());
        // Yes stopped the download and removed its temporary file.
        QCOMPARE(leftInFolder(), QStringList());
    }

    // --- file names and folders -------------------------------------------------------------

    void refusedFileName_data()
    {
        // These names are refused before any request: empty and dot names, path separators of
        // either kind, NUL, C0 and C1 control characters, and bidirectional formatting marks.
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow(".") << QStringLiteral(".");
        QTest::newRow("..") << QStringLiteral("..");
        QTest::newRow("slash") << QStringLiteral("a/b.zip");
        QTest::newRow("parent") << QStringLiteral("../../etc/passwd");
        QTest::newRow("absolute") << QStringLiteral("/tmp/x.zip");
        QTest::newRow("backslash") << QStringLiteral("..\\x.zip");
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b.zip");
        QTest::newRow("bidi override") << QStringLiteral("ok\u202Egpj.exe");
        QTest::newRow("bidi isolate") << QStringLiteral("a\u2067b.zip");
        QTest::newRow("right-to-left mark") << QStringLiteral("a\u200Fb.zip");
        QTest::newRow("escape") << QStringLiteral("a\x1B[2Jb.zip");
        QTest::newRow("C1 control") << QStringLiteral("a\u0085b.zip");
        QTest::newRow("line break") << QStringLiteral("a\nb.zip");
    }
    void refusedFileName()
    {
        QFETCH(QString, name);
        QVERIFY(!download::isSafeFileName(name));
        // Starting with such a name closes the window with one message and asks nothing of the
        // service.
        QPointer<dlwindow> window = startDownload(QStringLiteral("Alice"), name);
        QVERIFY(closes(window));
        // A short wait, so that a request made late would still be counted.
        QTest::qWait(50);
        QCOMPARE(service->requests.size(), 0); // no request
        QCOMPARE(platform->messages.size(), 1);
        QVERIFY(platform->messages[0].contains(QStringLiteral("cannot be saved")));
        // The download folder is not even created.
        QVERIFY(!QFileInfo::exists(folder()));
    }

    void acceptedFileName_data()
    {
        QTest::addColumn<QString>("name");
        // These names are accepted: dots inside a name, a leading dot, spaces, a colon and
        // characters beyond the basic plane.
        QTest::newRow("dots inside") << QStringLiteral("my..mod.zip");
        QTest::newRow("leading dot") << QStringLiteral(".hidden");
        QTest::newRow("space and colon") << QStringLiteral("Mod A: v2.zip");
        QTest::newRow("accents and emoji") << QStringLiteral("\u00C9clair \U0001F600.zip");
    }
    void acceptedFileName()
    {
        QFETCH(QString, name);
        QVERIFY(download::isSafeFileName(name));
    }

    void refusedNameKeepsRunningTransfer()
    {
        QPointer<dlwindow> window = heldDownload();
        // A refused name on a window with a running download leaves the window open, the requested
        // mod at ModA.ZIP and its request active.
        window->start(QStringLiteral("Bob"), QStringLiteral("../evil"));
        QVERIFY(!window->isClosed());
        QCOMPARE(window->requestedMod().file, QStringLiteral("ModA.ZIP"));
        QVERIFY(window->socket->isActive());
    }

    void folderCreatedWhenMissingAndEmptyDltoIsAppFolder_data()
    {
        QTest::addColumn<QString>("dlto");
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing, nested")
            << QStringLiteral("a/b/Mods") << QStringLiteral("a/b/Mods");
        // An empty dlto means the app folder itself, so the file lands directly in it.
        QTest::newRow("empty: the app folder") << QString() << QStringLiteral(".");
    }
    void folderCreatedWhenMissingAndEmptyDltoIsAppFolder()
    {
        QFETCH(QString, dlto);
        QFETCH(QString, relative);
        App()->dlto = dlto;
        service->setReply(alicePath, "mod");
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QFile file(QDir(platform->folder.path()).filePath(relative + QStringLiteral("/ModA.ZIP")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mod"));
    }

    // "Ok" in the settings window puts the new folder in force: the next download goes there
    // without the settings window being opened again.
    void savedFolderUsedByTheNextDownload()
    {
        settingswin *settings = instance::settingswin();
        settings->show();
        // The new folder, and alertdl off, are set through the window's fields; Ok saves them and
        // closes the window.
        settings->dlto->setText(QStringLiteral("Fresh Place"));
        settings->alertdl->setChecked(false);
        QTest::mouseClick(settings->okbtn, Qt::LeftButton);
        QCOMPARE(platform->messages, QStringList{QStringLiteral("Settings Saved")});
        // Waits until no settings window is left open.
        QTRY_COMPARE(countWindows<settingswin>(), 0);

        service->setReply(alicePath, "mod");
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QFile file(platform->folder.path() + QStringLiteral("/Fresh Place/ModA.ZIP"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mod"));
        // The folder named by init's setting was never made.
        QVERIFY(!QFileInfo::exists(folder()));
    }

    void unwritableFolder_data()
    {
        QTest::addColumn<QString>(
            "blocker"); // a file standing at this path, relative to the app folder
        QTest::addColumn<QString>("dlto");
        QTest::addColumn<QString>("named"); // the path the message must name
        // A file standing at dlto itself, or at a level above it, keeps the folder from being
        // made.
        QTest::newRow("a file at the folder's path") << "Mod Downloads"
                                                     << "Mod Downloads"
                                                     << "Mod Downloads";
        QTest::newRow("a file in the way of the folder") << "plain"
                                                         << "plain/Mods"
                                                         << "plain/Mods";
    }
    void unwritableFolder()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, dlto);
        QFETCH(QString, named);
        const QDir app(platform->folder.path());
        QFile block(app.filePath(blocker));
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        App()->dlto = dlto;
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(service->requests.size(), 0);
        QCOMPARE(platform->messages.size(), 1);
        // The message names the full native path of the folder it could not make and gives a
        // reason after the closing quote and colon.
        QVERIFY2(platform->messages[0].contains(QDir::toNativeSeparators(app.filePath(named))),
                 qPrintable(platform->messages[0]));
        QVERIFY2(platform->messages[0].contains(QStringLiteral("\": ")),
                 qPrintable(platform->messages[0]));
        // The blocking file is left empty, never written to.
        QCOMPARE(QFileInfo(app.filePath(blocker)).size(), 0); // untouched
    }

    // A listed size above the room in the folder is refused before anything is asked.
    void noRoomForTheListedSize()
    {
        service->setReply(alicePath, "mod");
        Mod mod = Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        // maxFileSize is listed as the size, with a well-formed 64-character digest so the check
        // counts. That size is more than the folder has room for, so nothing is requested.
        mod.check = protocol::FileCheck{protocol::maxFileSize, std::string(64, 'a')};
        QPointer<dlwindow> window = instance::dlwindow();
        window->show();
        window->start(mod);
        QVERIFY(closes(window));
        QCOMPARE(service->requests.size(), 0);
        QCOMPARE(platform->messages.size(), 1);
        // Only the start and end of the message are compared; the sizes in its middle are not.
        QVERIFY2(platform->messages[0].startsWith(
                     QStringLiteral("There is not enough room for ModA.ZIP in \"%1\": the "
                                    "catalogue lists it at ")
                         .arg(QDir::toNativeSeparators(folder()))),
                 qPrintable(platform->messages[0]));
        QVERIFY(
            platform->messages[0].endsWith(QStringLiteral(" is free. Nothing was downloaded.")));
        QCOMPARE(leftInFolder(), QStringList());
    }

    // A disk that fills up says so, naming the mod's file and its folder (never the temporary
    // file), and keeps nothing. The file-size limit stands in for the full disk.
    void fullDiskSaid()
    {
        // 64 KiB to write against a file-size limit of 4096 bytes.
        service->setReply(alicePath, QByteArray(64 * 1024, 'm'));
        rlimit old{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the
        // process.
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN); // a failing write, not a signal
        rlimit small = old;
        small.rlim_cur = 4096;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        const bool closed = closes(window);
        // The limit and the signal handling are restored before QVERIFY, which returns on failure
        // and would otherwise leave them in force for later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        QVERIFY(closed);
        QCOMPARE(platform->messages,
                 QStringList{QStringLiteral("There is no more room for ModA.ZIP in \"%1\": the "
                                            "disk is full. Nothing was saved.")
                                 .arg(QDir::toNativeSeparators(folder()))});
        // Nothing is kept: the partly written temporary file is removed.
        QCOMPARE(leftInFolder(), QStringList());
    }

    void folderAtTargetName()
    {
        // A directory stands under the target name, so putting the file in place fails.
        QVERIFY(QDir().mkpath(folder() + QStringLiteral("/ModA.ZIP")));
        service->setReply(alicePath, "mod");
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        QCOMPARE(platform->messages.size(), 1);
        QVERIFY2(platform->messages[0].startsWith(QStringLiteral("Could not save the file \"")),
                 qPrintable(platform->messages[0]));
        // Only that directory remains, still a directory; the temporary file is gone.
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")}); // the folder only
        QVERIFY(QFileInfo(folder() + QStringLiteral("/ModA.ZIP")).isDir());
    }

    void symlinksNotFollowed_data()
    {
        QTest::addColumn<QString>("linkName");
        QTest::newRow("link at the target") << QStringLiteral("ModA.ZIP");
        QTest::newRow("link named like a leftover") << leftover;
    }
    void symlinksNotFollowed()
    {
        QFETCH(QString, linkName);
        // The victim lives outside the download folder, so a write could reach it only through the
        // link.
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim"));
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("keep me");
        v.close();
        QVERIFY(QDir().mkpath(folder()));
        // The link is made in the download folder under the row's name.
        QVERIFY(QFile::link(victim, folder() + u'/' + linkName));
        service->setReply(alicePath, "mod");
        // A link at the target brings up the same-name choice, and 0 picks Replace.
        platform->chosen = {0}; // a link at the target: replaced, when asked
        QPointer<dlwindow> window =
            startDownload(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        QVERIFY(closes(window));
        // The victim keeps its bytes, and the target is a regular file holding the download.
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("keep me"));
        QVERIFY(!QFileInfo(folder() + QStringLiteral("/ModA.ZIP")).isSymLink());
        QCOMPARE(saved(QStringLiteral("ModA.ZIP")), QByteArray("mod"));
    }

    // --- the check against the catalogue's size and SHA-256 ------------------------------------

    void sha256OfPieces()
    {
        download::Sha256 hash;
        // A fresh hash gives the digest of no bytes at all.
        QCOMPARE(hash.hexDigest(),
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        hash.reset();
        // The pieces "a", "" and "bc" hash as the single stream "abc", whose digest the background
        // test below also expects; the empty piece changes nothing.
        for (const char *piece : {"a", "", "bc"})
            hash.add(piece);
        QCOMPARE(hash.hexDigest(),
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // hexDigest ends the stream, so a second call gives an empty array until reset starts a
        // new one.
        QCOMPARE(hash.hexDigest(), QByteArray()); // the stream has ended
    }

    // On its own thread, the same digest: pieces across chunks, more than may wait at once, a
    // reset in the middle.
    void sha256InTheBackground()
    {
        // 11 MiB of a position-dependent pattern.
        QByteArray stream(11 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < stream.size(); ++i)
            stream[i] = char(i * 31 + (i >> 9));
        download::BackgroundSha256 background;
        // 3,000,000 bytes added before the reset must leave no trace in the digest.
        background.add(QByteArray(3000000, 'x')); // dropped by the reset
        background.reset();
        // Pieces grow as piece*3+7 from 1 (1, 10, 37, 118, ...), with the last one clipped to what
        // remains. Sizes range from single bytes to megabytes and cross the hasher's chunks.
        for (qsizetype at = 0, piece = 1; at < stream.size(); at += piece, piece = piece * 3 + 7)
            background.add(QByteArrayView(stream).sliced(at, qMin(piece, stream.size() - at)));
        QCOMPARE(background.hexDigest(), sha256Hex(stream));
        // After hexDigest, reset starts a new stream in the same object.
        background.reset();
        background.add("abc");
        QCOMPARE(background.hexDigest(),
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }

    // Bytes received straight into space() are taken where they lie; only the part added counts
    // (a reply cut at its announced end), and a piece from elsewhere, between them, is copied
    // after them. Every chunk of the pool is filled, so that chunks are reused.
    void sha256ReadIntoItsSpace()
    {
        QByteArray stream(11 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < stream.size(); ++i)
            stream[i] = char(i * 37 + (i >> 11));
        download::BackgroundSha256 background;
        qsizetype at = 0;
        for (qsizetype round = 0; at < stream.size(); ++round) {
            // space() lends a span of at least minSpace bytes; the caller fills it and then adds
            // the filled part where it lies.
            const std::span<char> space = background.space();
            QVERIFY(space.size() >= download::BackgroundSha256::minSpace);
            // Every fifth round adds 4099 bytes, or what remains, straight from the stream rather
            // than through the space. These must be hashed after what came before, in order.
            if (round % 5 == 4) { // a piece that did not come through the space
                const qsizetype n = qMin<qsizetype>(4099, stream.size() - at);
                background.add(QByteArrayView(stream).sliced(at, n));
                at += n;
                continue;
            }
            // Received: more than is taken, as a read past the body's end would be.
            const qsizetype read = qMin(qsizetype(space.size()), 200000 + round * 7919);
            const qsizetype taken = qMin(read - round % 3 * 1000, stream.size() - at);
            std::memcpy(space.data(), stream.constData() + at, size_t(taken));
            // The rest of what was read is filled with 'z'. The digest matching the stream shows
            // those bytes never reached it.
            std::memset(space.data() + taken, 'z', size_t(read - taken)); // never hashed
            background.add(QByteArrayView(space.data(), taken));
            at += taken;
        }
        QCOMPARE(background.hexDigest(), sha256Hex(stream));
        // A reset drops what was read into the space but not added, and what was added.
        background.reset();
        // "xyz" goes into the space and one byte is added, then reset: neither the added byte nor
        // the two left in the space reach the next digest.
        std::memcpy(background.space().data(), "xyz", 3);
        background.add(QByteArrayView(background.space().data(), 1));
        background.reset();
        const std::span<char> space = background.space();
        std::memcpy(space.data(), "abc", 3);
        background.add(QByteArrayView(space.data(), 3));
        QCOMPARE(background.hexDigest(),
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }

    void checkedDownload_data()
    {
        QTest::addColumn<QByteArray>("fields"); // fields 5 and 6 of the entry, after "|"
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("differs"); // how the message says it differs; empty: kept
        const QByteArray body = "PK\x03\x04 the catalogue's mod";
        const QByteArray digest = sha256Hex(body);
        const QByteArray size = QByteArray::number(body.size());
        QTest::newRow("right size and hash") << "|" + size + "|" + digest << body << QString();
        // The listed size is one more than the body, and the message gives both counts.
        QTest::newRow("wrong size")
            << "|" + QByteArray::number(body.size() + 1) + "|" + digest << body
            << QStringLiteral("%1 bytes arrived where the catalogue lists %2 bytes")
                   .arg(body.size())
                   .arg(body.size() + 1);
        QTest::newRow("wrong hash")
            << "|" + size + "|" + sha256Hex(QByteArray(body.size(), 'x')) << body
            << "its SHA-256 checksum is not the one the catalogue lists";
        // A body one byte short of a listing whose hash is the whole body's is reported as a size
        // difference.
        QTest::newRow("a short file of the right hash")
            << "|" + size + "|" + digest << body.chopped(1)
            << QStringLiteral("%1 bytes arrived where the catalogue lists %2 bytes")
                   .arg(body.size() - 1)
                   .arg(body.size());
        QTest::newRow("no fields") << QByteArray() << body << QString();
        // A size not in plain decimal, an upper-case digest, or a missing size each drop the
        // check. The body, whose digest is not that of "other", is kept anyway.
        QTest::newRow("malformed size: no check")
            << "|0x19|" + sha256Hex("other") << body << QString();
        QTest::newRow("malformed hash: no check")
            << "|" + size + "|" + sha256Hex("other").toUpper() << body << QString();
        QTest::newRow("hash alone: no check") << "||" + sha256Hex("other") << body << QString();
        // The catalogue vouches for the bytes: a mod holding "<html>" is no error page.
        const QByteArray page = "a mod that holds <html> in it";
        QTest::newRow("right hash of a body with <html>")
            << "|" + QByteArray::number(page.size()) + "|" + sha256Hex(page) << page << QString();
    }
    // A download whose entry lists a size and a SHA-256 is kept only when both match; nothing
    // is kept otherwise, and the user is told why. An entry without them, or with fields that
    // are not exactly in their form, downloads as any other.
    void checkedDownload()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QByteArray, body);
        QFETCH(QString, differs);
        // The list entry is Mod A's four fields with the row's two appended.
        service->setReply("/tarnvale/pcmods2.txt", "Mod A|Alice|Map One|ModA.ZIP" + fields);
        service->setReply(alicePath, body);
        std::unique_ptr<tarnvale::main> window(instance::main());
        App()->medl = true;
        App()->alertdl = false; // as the main window's start-up loaded it
        window->gameselect->setCurrentIndex(2);
        QTRY_VERIFY(window->gameselect->isEnabled());
        window->mods->setCurrentIndex(window->mods->model()->index(0, 0));
        // With medl on, the click opens the download window on ModA.ZIP.
        window->downloadbtn->click();
        QPointer<dlwindow> dl = instance::dlwindow();
        QVERIFY(closes(dl));
        // No row asks a question, not even the body holding "<html>".
        QCOMPARE(platform->questions, QStringList());
        if (differs.isEmpty()) {
            QCOMPARE(platform->messages, QStringList());
            QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
            QCOMPARE(saved(QStringLiteral("ModA.ZIP")), body);
            return;
        }
        // A mismatch brings a message, not a question, and nothing is kept.
        QCOMPARE(platform->messages,
                 QStringList{QStringLiteral("The download of ModA.ZIP differs from the file the "
                                            "catalogue lists: %1. Nothing was saved.\nThe "
                                            "catalogue's link for this mod may be broken; Report "
                                            "> Broken Link tells the catalogue.")
                                 .arg(differs)});
        QCOMPARE(leftInFolder(), QStringList());
    }

    // --- the hand-off from the main window --------------------------------------

    void handOff_data()
    {
        QTest::addColumn<bool>("medl");
        QTest::newRow("medl on: the download window") << true;
        QTest::newRow("medl off: the browser") << false;
    }
    void handOff()
    {
        QFETCH(bool, medl);
        service->setReply("/tarnvale/pcmods2.txt",
                          "Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map|ModB.zip");
        service->setReply(alicePath, "mod a");
        std::unique_ptr<tarnvale::main> window(instance::main());
        App()->medl = medl;
        App()->dlto = QStringLiteral("Mod Downloads");
        App()->alertdl = false;
        window->gameselect->setCurrentIndex(2);
        QTRY_VERIFY(window->gameselect->isEnabled());
        // The service holds only when the download window will ask, so the test can look at the
        // window while the request is pending.
        if (medl)
            service->hold();
        window->mods->setCurrentIndex(window->mods->model()->index(0, 0));
        window->downloadbtn->click();
        if (!medl) {
            // With medl off the browser gets the file's URL, lower-cased, and the service sees
            // only the list request.
            QCOMPARE(platform->opened,
                     QStringList{(service->baseUrl() + QString::fromLatin1(alicePath)).toLower()});
            QCOMPARE(service->requests.size(), 1); // the list only
            return;
        }
        QPointer<dlwindow> dl = instance::dlwindow();
        QVERIFY(dl->isVisible());
        QCOMPARE(dl->EditField1->text(), QStringLiteral("ModA.ZIP"));
        QVERIFY(service->waitForRequests(2));
        // The second request is for ModA.ZIP's path.
        QCOMPARE(FakeService::requestPath(service->requests[1]), alicePath);
        // Another selection meanwhile changes nothing of the running download.
        window->mods->setCurrentIndex(window->mods->model()->index(1, 0));
        // The selection now names ModB.zip, yet ModA.ZIP is the file saved and no browser is
        // opened.
        QCOMPARE(window->modfile(), QStringLiteral("ModB.zip"));
        service->release();
        QVERIFY(closes(dl));
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
        QCOMPARE(platform->opened, QStringList());
    }
};

TARNVALE_TEST_MAIN(TestDlWindow)
#include "tst_dlwindow.moc"
