// What the operator meets around the moderation commands: the modes of the files they publish
// whatever the umask, a command run as root on another user's catalogue refused with the line
// to use instead.
#include "commands/owner.h"
#include "folder/uploadkind.h"
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permission bits of a file or folder; -1 when it is not there.
int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; a
    // regular file with st_mode 0100644 gives 0644.
    return static_cast<int>(st.st_mode & 07777);
}

struct Finished {
    // Stays -1 when the program timed out or did not exit normally.
    int code = -1;
    QByteArray output;
};

// The service's program with these arguments, as given (no --catalogue added).
Finished run(const QStringList &arguments)
{
    QProcess p;
    // Merged so that a refusal written to standard error is found in output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(TARNVALE_SERVER_BIN, arguments);
    // After 30 seconds the process is killed and reaped, and the default Finished {-1, empty} is
    // returned.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

} // namespace

class TestServerOperations : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void publishedModesUnderUmask077_data();
    void publishedModesUnderUmask077();
    void rootRefusedOnAnotherUsersCatalogue_data();
    void rootRefusedOnAnotherUsersCatalogue();
    void refusalLineReadsBackInAShell();
    void uploadKinds_data();
    void uploadKinds();
    void approveChecksTheUpload_data();
    void approveChecksTheUpload();

private:
    // One service runs for the whole class, so the rows of publishedModesUnderUmask077 and the
    // approve rows see each other's files.
    std::unique_ptr<ServerFixture> m_server;
    QTemporaryDir m_files;
    // Id of the Snowy submission, put in place of "ID" in the approve row.
    qint64 m_submission = -1;
    // The umask in force before the suite, restored in cleanupTestCase.
    mode_t m_umask = 0;
};

void TestServerOperations::initTestCase()
{
    // The commands and the service inherit it: a moderator's strict umask, or the unit's.
    m_umask = ::umask(077);
    // Run as the files' owner, not as a moderator through sudo (whose --file must be readable
    // by them: the suite itself may have been started through sudo).
    qunsetenv("SUDO_USER");
    qunsetenv("SUDO_UID");
    m_server = std::make_unique<ServerFixture>();
    // The a.zip entry is what the delist row later removes.
    m_server->writeFile("pcmods2.txt", "Mod A|Alice|Map One|a.zip");
    // Written under the umask (0600), as a list edited by hand may be.
    m_server->writeFile("trialmods2.txt", "T|Tom|Wizard|t.zip");
    m_server->writeFile("uploads/tom/t.zip", "tom's");
    // The log is placed in the catalogue so the row "the access log is the group's" can find it by
    // a relative path.
    QVERIFY(m_server->start({"--access-log", m_server->catalogue() + "/access.log"}));
    // With pc=True and modmaker "Mod Squad", approving this form writes pcmods2.txt and puts the
    // mod in uploads/mod squad, as the mode rows expect.
    const RawReply reply = exchange(
        m_server->port(), clientPost("modname=Snowy&modlink=http:%2F%2Fe.com%2Fs.zip"
                                     "&modmaker=Mod+Squad&pc=True&map=Wizard&action=getlisted"));
    QCOMPARE(reply.status, 200);
    // The form just posted is taken as the last one stored.
    m_submission = storedForms(m_server->database()).last().id;
    QFile zip(m_files.filePath("Snowy.zip"));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Ten bytes: the 4-byte zip local header mark, a space and "snowy", enough to pass the check
    // approve makes on the upload's kind.
    zip.write(QByteArray("PK\x03\x04 snowy", 10));
}

void TestServerOperations::cleanupTestCase()
{
    // The service must exit with status 0; the umask is restored only after it has stopped.
    QCOMPARE(m_server->stop(), 0);
    m_server.reset();
    ::umask(m_umask);
}

void TestServerOperations::publishedModesUnderUmask077_data()
{
    // Rows run in order on one catalogue; a row without a command checks what an earlier
    // one made. "ID" stands for the submission, "FILE" for the moderator's copy of its mod,
    // "DEMO" for a folder the demo is written into.
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("path"); // beneath the catalogue folder
    QTest::addColumn<int>("mode");
    QTest::newRow("ban writes the banned list")
        << QStringList{"ban", "192.0.2.1"} << "tarnvale/bannedips.txt" << 0644;
    QTest::newRow("approve copies the upload") << QStringList{"approve", "ID", "--file", "FILE"}
                                               << "tarnvale/uploads/mod squad/snowy.zip" << 0644;
    QTest::newRow("approve makes the upload's folder")
        << QStringList{} << "tarnvale/uploads/mod squad" << 0755;
    QTest::newRow("approve writes the list") << QStringList{} << "tarnvale/pcmods2.txt" << 0644;
    QTest::newRow("delist writes the list")
        << QStringList{"delist", "--list", "pc", "--file", "a.zip"} << "tarnvale/pcmods2.txt"
        << 0644;
    QTest::newRow("rehash writes the list")
        << QStringList{"rehash"} << "tarnvale/trialmods2.txt" << 0644;
    QTest::newRow("the access log is the group's") << QStringList{} << "access.log" << 0640;
    // With Postgres no sqlite file exists, and modeOf gives -1 for a missing path.
    QTest::newRow("the database stays the owner's")
        << QStringList{} << "tarnvale.sqlite" << (ServerFixture::usesPostgres() ? -1 : 0600);
    QTest::newRow("demo makes its folders")
        << QStringList{"demo", "DEMO"} << "demo/tarnvale/uploads" << 0755;
    QTest::newRow("demo writes its lists") << QStringList{} << "demo/tarnvale/maps.txt" << 0644;
}

void TestServerOperations::publishedModesUnderUmask077()
{
    QFETCH(QStringList, command);
    QFETCH(QString, path);
    QFETCH(int, mode);
    // The anchors replace only an argument that is exactly the placeholder, never one that merely
    // contains it.
    command.replaceInStrings(QRegularExpression("^ID$"), QString::number(m_submission));
    command.replaceInStrings(QRegularExpression("^FILE$"), m_files.filePath("Snowy.zip"));
    command.replaceInStrings(QRegularExpression("^DEMO$"), m_server->catalogue() + "/demo");
    // demo runs the program directly, since it takes its folder as an argument; other commands go
    // through the fixture against its catalogue.
    if (command.value(0) == "demo") {
        const Finished done = run(command);
        QVERIFY2(done.code == 0, done.output.constData());
    } else if (!command.isEmpty()) {
        QByteArray out;
        QVERIFY2(m_server->command(command, &out) == 0, out.constData());
    }
    const QString file = m_server->catalogue() + "/" + path;
    // Compared as octal text, so a failure shows "600" against "644", and a missing file shows
    // "-1".
    QCOMPARE(QString::number(modeOf(file), 8), QString::number(mode, 8));
}

void TestServerOperations::rootRefusedOnAnotherUsersCatalogue_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("a list edit") << QStringList{"ban", "192.0.2.1"};
    QTest::newRow("a listing, which would make the database's files")
        << QStringList{"pending", "--json"};
    QTest::newRow("a decision") << QStringList{"approve", "1", "--as", "x.zip"};
    QTest::newRow("the service") << QStringList{"serve", "--listen", "127.0.0.1:0"};
    QTest::newRow("a backup") << QStringList{"backup", "/tmp/never-written.sqlite"};
    QTest::newRow("the demo into it") << QStringList{"demo", "CATALOGUE"};
}

void TestServerOperations::rootRefusedOnAnotherUsersCatalogue()
{
    if (::geteuid() != 0)
        QSKIP("needs root, as the tests run in CI");
    QFETCH(QStringList, command);
    // A catalogue as the package keeps it, owned by the service's user; here nobody.
    QTemporaryDir dir;
    const QString catalogue = dir.path() + "/catalogue";
    // The demo is built as root and then handed to nobody, so the catalogue belongs to another
    // user.
    QCOMPARE(run({"demo", catalogue}).code, 0);
    QCOMPARE(QProcess::execute("chown", {"-R", "nobody", catalogue}), 0);
    // Entries, hidden ones included, are recorded so that a lock file or database made by the
    // refused command would show.
    const QByteArray before =
        QDir(catalogue).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toUtf8();
    const QByteArray banned = QFile(catalogue + "/tarnvale/bannedips.txt").exists() ? "yes" : "no";

    command.replaceInStrings(QRegularExpression("^CATALOGUE$"), catalogue);
    // For every command but demo, --catalogue is appended, and the refusal must repeat the whole
    // command, that argument included.
    if (command.value(0) != "demo")
        command << "--catalogue" << catalogue;
    const Finished done = run(command);
    // Status 1, the owner's name and a "sudo -u nobody" line holding the exact command must all
    // appear.
    QCOMPARE(done.code, 1);
    QVERIFY2(done.output.contains("belongs to nobody"), done.output.constData());
    QVERIFY2(done.output.contains("sudo -u nobody "), done.output.constData());
    QVERIFY2(done.output.contains(command.join(' ').toUtf8()), done.output.constData());
    // Nothing was made or changed: no database, no lock file, no list.
    QCOMPARE(QDir(catalogue).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toUtf8(), before);
    QCOMPARE(QFile(catalogue + "/tarnvale/bannedips.txt").exists() ? "yes" : "no", banned);
    // The backup row's target must not have been written.
    QVERIFY(!QFile::exists("/tmp/never-written.sqlite"));
}

void TestServerOperations::refusalLineReadsBackInAShell()
{
    // The line is pasted into a shell: every argument must come back as it was.
    const char *const argv[] = {
        "tarnvale-server", "reject",  "7", "--reason", "it's $(rm -rf ~) `x` \"y\"",
        "--catalogue",     "/srv/a b"};
    // The skip comes after argv so the same arguments serve every check below.
    if (::geteuid() != 0)
        QSKIP("needs root, as the tests run in CI");
    QTemporaryDir dir;
    // Owned by nobody, so a caller with uid 0 is refused on it.
    QCOMPARE(QProcess::execute("chown", {"nobody", dir.path()}), 0);
    const auto refusal =
        tarnvale::server::rootRefusal(QFile::encodeName(dir.path()).toStdString(), 0, argv);
    QVERIFY(refusal);
    const auto at = refusal->find("sudo -u nobody ");
    QVERIFY(at != std::string::npos);
    // 15 is the length of "sudo -u nobody ", so line is the rest: the quoted command.
    const QString line = QString::fromStdString(refusal->substr(at + 15));
    QProcess echo;
    // The shell splits line into words and prints one per line; the reason's $(...), backticks and
    // quotes and the space in "/srv/a b" must come back literally, and empty stderr shows the line
    // parsed.
    echo.start("sh", {"-c", "for a in " + line + "; do printf '%s\\n' \"$a\"; done"});
    QVERIFY(echo.waitForFinished());
    QCOMPARE(echo.readAllStandardError(), QByteArray());
    QByteArray expected;
    for (const char *a : argv)
        expected += QByteArray(a) + "\n";
    QCOMPARE(echo.readAllStandardOutput(), expected);
    // Root on its own folder, or anybody else anywhere, is not refused.
    QVERIFY(!tarnvale::server::rootRefusal("/", 0, argv));
    QVERIFY(
        !tarnvale::server::rootRefusal(QFile::encodeName(dir.path()).toStdString(), 1000, argv));
}

void TestServerOperations::uploadKinds_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("refusal"); // a part of the sentence; empty: taken
    const QByteArray page = "<!DOCTYPE html>\n<html><head><title>404 Not Found</title>";
    // The literal is split because \x7F followed by E would be read as one longer hex escape; the
    // explicit length 8 keeps the trailing zero byte.
    const QByteArray elf("\x7F"
                         "ELF\x02\x01\x01\x00",
                         8);
    // Four mark bytes, 12 zero bytes, then the name from offset 16.
    const QByteArray map = QByteArray("daeh", 4) + QByteArray(12, '\0') + "bloodgulch";
    // The mark "ustar" sits at offset 257; the whole head is 265 bytes, and the cut-short row
    // keeps 259, only "us" of the mark.
    const QByteArray tar = QByteArray(257, '\0') + "ustar" + QByteArray(3, '\0');
    // An empty head is refused with its size, 0 bytes.
    QTest::newRow("empty") << QByteArray("m.zip") << QByteArray() << QByteArray("empty (0 bytes)");
    QTest::newRow("zip") << QByteArray("m.zip") << QByteArray("PK\x03\x04\x14\x00", 6)
                         << QByteArray();
    // A 22-byte empty zip: the 4-byte end mark followed by 18 zero bytes is accepted.
    QTest::newRow("empty zip archive")
        << QByteArray("m.zip") << QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')
        << QByteArray();
    // The upper-case .ZIP is still checked as zip, and the message quotes the page's start with
    // its newline written as \n.
    QTest::newRow("error page as .ZIP")
        << QByteArray("Snowy.ZIP") << page
        << QByteArray("a zip archive, but it is an HTML page (\"<!DOCTYPE html>\\n<html>");
    // A byte-order mark, a space and CRLF before an upper-case tag still count as an HTML page.
    QTest::newRow("page after a mark and blanks as .rar")
        << QByteArray("m.rar") << QByteArray("\xEF\xBB\xBF \r\n<HTML><BODY>gone")
        << QByteArray("HTML page");
    QTest::newRow("text as .7z") << QByteArray("m.7z") << QByteArray("File not found")
                                 << QByteArray("it is text (\"File not found\")");
    // Bytes matching no kind are reported in hex.
    QTest::newRow("a program as .zip")
        << QByteArray("m.zip") << elf << QByteArray("the bytes 7F 45 4C 46 02 01 01 00");
    QTest::newRow("rar 4") << QByteArray("m.rar") << QByteArray("Rar!\x1A\x07\x00\xCF", 8)
                           << QByteArray();
    QTest::newRow("rar 5") << QByteArray("m.rar") << QByteArray("Rar!\x1A\x07\x01\x00", 8)
                           << QByteArray();
    QTest::newRow("7z") << QByteArray("m.7z") << QByteArray("7z\xBC\xAF\x27\x1C\x00\x04", 8)
                        << QByteArray();
    QTest::newRow("tar.gz") << QByteArray("m.tar.gz") << QByteArray("\x1F\x8B\x08\x00", 4)
                            << QByteArray();
    QTest::newRow("tar") << QByteArray("m.tar") << tar << QByteArray();
    QTest::newRow("tar cut short")
        << QByteArray("m.tar") << tar.left(259) << QByteArray("a tar archive");
    QTest::newRow("map") << QByteArray("bloodgulch.map") << map << QByteArray();
    QTest::newRow("page as .map") << QByteArray("m.map") << page << QByteArray("HTML page");
    QTest::newRow("text as .map") << QByteArray("m.map") << QByteArray("not a map\n")
                                  << QByteArray("a map, but it is text");
    // A name with another extension is taken whatever its bytes, except an HTML page, which is
    // refused unless the name ends in .html.
    QTest::newRow("a program") << QByteArray("setup.exe") << QByteArray("MZ\x90\x00", 4)
                               << QByteArray();
    QTest::newRow("text of another name")
        << QByteArray("readme.cfg") << QByteArray("a=1") << QByteArray();
    QTest::newRow("page of another name")
        << QByteArray("setup.exe") << page << QByteArray("HTML page (\"<!DOCTYPE");
    QTest::newRow("page without a name's extension")
        << QByteArray("mod") << page << QByteArray("HTML page");
    QTest::newRow("a page named as one") << QByteArray("readme.html") << page << QByteArray();
}

void TestServerOperations::uploadKinds()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, refusal);
    // The size is passed apart from the head; here the whole content is the head, so they are
    // equal.
    const auto problem = tarnvale::server::uploadProblem(name.toStdString(), head.toStdString(),
                                                         static_cast<std::uint64_t>(head.size()));
    if (refusal.isEmpty()) {
        // An empty refusal column means no problem is expected; any message found is printed on
        // failure.
        QVERIFY2(!problem, problem ? problem->c_str() : "");
        return;
    }
    QVERIFY(problem);
    // The column holds only part of the sentence, so a substring match is enough.
    QVERIFY2(QByteArray::fromStdString(*problem).contains(refusal), problem->c_str());
}

void TestServerOperations::approveChecksTheUpload_data()
{
    QTest::addColumn<bool>("inPlace"); // --as a file already in uploads/, or --file a copy
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("an error page to copy")
        << false << QByteArray("<html><body>Quota exceeded</body></html>")
        << QByteArray("page.zip cannot be listed: its name says it is a zip archive, but it is "
                      "an HTML page");
    QTest::newRow("an empty file in place")
        << true << QByteArray() << QByteArray("page.zip cannot be listed: it is empty");
}

void TestServerOperations::approveChecksTheUpload()
{
    QFETCH(bool, inPlace);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, message);
    // A new form for each row; halo2=True sends it to xbox2mods2.txt and the maker Paige to
    // uploads/paige.
    const RawReply reply = exchange(
        m_server->port(), clientPost("modname=Page&modlink=http:%2F%2Fe.com%2Fp.zip"
                                     "&modmaker=Paige&halo2=True&map=Wizard&action=getlisted"));
    QCOMPARE(reply.status, 200);
    const QString id = QString::number(storedForms(m_server->database()).last().id);
    QStringList approve{"approve", id};
    if (inPlace) {
        // In place, the file already sits in uploads and approve names it with --as; otherwise a
        // copy made outside is passed with --file.
        m_server->writeFile("uploads/paige/page.zip", content);
        approve << "--as"
                << "page.zip";
    } else {
        QFile file(m_files.filePath("page.zip"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        approve << "--file" << file.fileName();
    }
    QByteArray out;
    // Without --force the check refuses with status 1 and tells the operator how to override.
    QCOMPARE(m_server->command(approve, &out), 1);
    QVERIFY2(out.contains(message), out.constData());
    QVERIFY2(out.contains("give --force"), out.constData());
    // Nothing listed, copied or decided.
    QVERIFY(!QFile::exists(m_server->path("xbox2mods2.txt")));
    // A copy is not made when refused; a file already in place stays.
    QCOMPARE(QFile::exists(m_server->path("uploads/paige/page.zip")), inPlace);
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));

    // The rare real case: the moderator looked, and lists it as it is.
    QCOMPARE(m_server->command(approve + QStringList{"--force"}, &out), 0);
    QCOMPARE(m_server->readFile("uploads/paige/page.zip"), content);
    QVERIFY(m_server->readFile("xbox2mods2.txt").startsWith("Page|Paige|Wizard|page.zip|"));
    // Both are removed so the next row starts with no list and no upload, which the checks above
    // rely on.
    QVERIFY(QFile::remove(m_server->path("xbox2mods2.txt")));
    QVERIFY(QFile::remove(m_server->path("uploads/paige/page.zip")));
}

QTEST_GUILESS_MAIN(TestServerOperations)
#include "tst_server_operations.moc"
