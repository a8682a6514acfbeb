// The moderation commands on the same folder and database the service uses: approving and
// rejecting submissions, banning and unbanning addresses, each list replaced whole.
#include "serverfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// The size and SHA-256 fields of an entry for a file of these bytes.
QByteArray listedCheck(const QByteArray &bytes)
{
    // Builds the text approval writes after an entry's file name, for example "|10|" and then 64
    // lowercase hex digits for a 10-byte file. The four name fields plus this suffix are what the
    // list comparisons below expect.
    return "|" + QByteArray::number(bytes.size()) + "|" +
           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Returns the inode number of the file at the path, or 0 when stat fails (for example when nothing
// is there). The tests compare the value before and after a command to tell a list replaced by a
// new file from one rewritten in place.
ino_t inode(const QString &path)
{
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
}

// Lists the files in the top level of the catalogue folder whose names match ".*.tmp*", hidden
// files included; subfolders are not searched. Every test that calls this expects an empty result,
// so a command must leave no such temporary file behind, whether it succeeded or not.
QStringList leftovers(const ServerFixture &server)
{
    return QDir(server.path("")).entryList({".*.tmp*"}, QDir::Files | QDir::Hidden);
}

} // namespace

// QTest runs init before and cleanup after each test function, and before and after each data row
// of the functions that have a _data companion. Each function therefore starts from a freshly
// started ServerFixture holding only the two lists init writes.
class TestServerModeration : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void approveIntoTickedLists();
    void approveIntoGivenListsAndUtilities();
    void approveRefusesBadInput_data();
    void approveRefusesBadInput();
    void approveRefusesControlsInListFields_data();
    void approveRefusesControlsInListFields();
    void rejectLeavesListsAlone();
    void listingsShowExactFields();
    void banAndUnbanEditBannedList();
    void approveKeepsFilesInside_data();
    void approveKeepsFilesInside();
    void banTakesAddressesAndNetworks_data();
    void banTakesAddressesAndNetworks();
    void listingsEscapeControlBytes();
    void resolveClosesOpenReports();
    void delistRemovesOneEntry_data();
    void delistRemovesOneEntry();
    void listingsAsJson();
    void concurrentDecisionsHaveOneWinner_data();
    void concurrentDecisionsHaveOneWinner();
    void listEditsAtOnceLoseNothing_data();
    void listEditsAtOnceLoseNothing();
    void failedListEditChangesNothing();
    void approvalMeasuresEveryEntryOfItsUpload();
    void checkAndRehash_data();
    void checkAndRehash();
    void auditRecordsEveryAct();
    void actsWithoutTheirRecordAreUndone();

private:
    qint64 submit(const QByteArray &form);
    // A field of a stored form replaced by these bytes, as an older service stored what the
    // form no longer takes.
    void storeField(qint64 id, const QByteArray &name, const QByteArray &value);

    // Created anew by each init and dropped by each cleanup; held by pointer so that init can
    // replace it.
    std::unique_ptr<ServerFixture> m_server;
    // A folder outside the catalogue for the files moderators hand to approve with --file. It
    // lives as long as the test object, so a file written here by one test stays visible to the
    // tests after it.
    QTemporaryDir m_files;
    // Two entries joined by ';', each four '|'-separated fields in the order name, author, map,
    // file, as the approval entries below show. The file name ModA.ZIP keeps upper case so that
    // delisting can be shown to match letter case exactly.
    const QByteArray m_pcList = "Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map Two|modb.zip";
};

// A fresh server for every test function or data row. Lists that must stay untouched are later
// compared byte for byte with m_pcList plus this newline, so any rewrite of pcmods2.txt shows up
// even when it keeps the same entries.
void TestServerModeration::init()
{
    m_server = std::make_unique<ServerFixture>();
    // As an editor may leave it: a line break at the end.
    m_server->writeFile("pcmods2.txt", m_pcList + "\n");
    // Written without a trailing newline, unlike pcmods2.txt, so both shapes of a list file are in
    // play.
    m_server->writeFile("trialmods2.txt", "T|U|V|w.zip");
    // A failed start aborts the test function here, before any command runs.
    QVERIFY(m_server->start());
}

void TestServerModeration::cleanup()
{
    // Every test ends with the server stopped and exit code 0. This holds even for the test that
    // stops and restarts it with other limits.
    QCOMPARE(m_server->stop(), 0);
    m_server.reset();
}

// Posts the form as a client would to the running service. Any status other than 200 gives -1,
// which every caller rejects with an id > 0 check. Otherwise the id of the newest stored form is
// taken from the database, on the reading that storedForms lists forms in the order they were
// stored.
qint64 TestServerModeration::submit(const QByteArray &form)
{
    const RawReply reply = exchange(m_server->port(), clientPost(form));
    if (reply.status != 200)
        return -1;
    return storedForms(m_server->database()).last().id;
}

// The form ticks pc and xbox but not trial. An approval given only --file lists the mod in exactly
// the ticked lists, under the file name as the moderator spelled it (Snowy.ZIP).
void TestServerModeration::approveIntoTickedLists()
{
    const qint64 id = submit("modname=Snowy+Gulch&modlink=http:%2F%2Fexample.com%2Fs.zip"
                             "&modmaker=Mod+Squad&pc=True&trial=False&xbox=True&halo2=False"
                             "&utility=False&map=Blood+Gulch&version=2.1211&action=getlisted");
    QVERIFY(id > 0);
    const QString file = m_files.filePath("Snowy.ZIP");
    // The length is given as 10: "PK", two bytes, a space and "snowy". The same 10 then appears as
    // the size field in the expected entries.
    const QByteArray zip("PK\x03\x04 snowy", 10);
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(zip);
    f.close();
    const ino_t before = inode(m_server->path("pcmods2.txt"));

    QByteArray out;
    QCOMPARE(m_server->command({"approve", QString::number(id), "--file", file}, &out), 0);

    // The new entry is appended after a ';' and the trailing newline init wrote is gone. Worked
    // through: m_pcList + "\n" becomes m_pcList + ";Snowy Gulch|Mod Squad|Blood
    // Gulch|Snowy.ZIP|10|<hex>".
    QCOMPARE(m_server->readFile("pcmods2.txt"),
             m_pcList + ";Snowy Gulch|Mod Squad|Blood Gulch|Snowy.ZIP" + listedCheck(zip));
    // xboxmods2.txt did not exist before, so it is created holding the single entry, with no
    // leading ';'.
    QCOMPARE(m_server->readFile("xboxmods2.txt"),
             "Snowy Gulch|Mod Squad|Blood Gulch|Snowy.ZIP" + listedCheck(zip));
    QCOMPARE(m_server->readFile("trialmods2.txt"), QByteArray("T|U|V|w.zip"));
    QVERIFY(inode(m_server->path("pcmods2.txt")) != before); // replaced, not written in place
    QVERIFY(leftovers(*m_server).isEmpty());

    // The client asks for the whole address lower-cased; the service has it there.
    const RawReply download =
        exchange(m_server->port(), clientGet("/tarnvale/uploads/mod%20squad/snowy.zip"));
    // The download request uses the all-lowercase path, which must reach the 10 bytes copied in
    // from the outside folder.
    QCOMPARE(download.status, 200);
    QCOMPARE(download.body, zip);
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("approved"));
    QCOMPARE(m_server->command({"pending"}, &out), 0);
    QVERIFY(!out.contains("Snowy"));

    // A second approval is refused and changes nothing.
    QVERIFY(m_server->command({"approve", QString::number(id), "--file", file}, &out) != 0);
    QVERIFY(out.contains("already approved"));
    QCOMPARE(m_server->readFile("xboxmods2.txt"),
             "Snowy Gulch|Mod Squad|Blood Gulch|Snowy.ZIP" + listedCheck(zip));
}

// The upload is laid in uploads/alice by hand, and --as names it instead of handing in a file with
// --file. --lists replaces the ticks: the form ticks pc, yet only trial and utility are written.
void TestServerModeration::approveIntoGivenListsAndUtilities()
{
    m_server->writeFile("uploads/alice/tool.zip", "PK\x03\x04 tool");
    const qint64 id = submit("modname=Tool&modlink=http:%2F%2Fexample.com%2Ftool.zip"
                             "&modmaker=Alice&pc=True&trial=False&xbox=False&halo2=False"
                             "&utility=True&map=Wizard&action=getlisted");
    QVERIFY(id > 0);
    QCOMPARE(m_server->command(
                 {"approve", QString::number(id), "--lists", "trial,utility", "--as", "Tool.zip"}),
             0);
    // The listed name keeps the spelling given to --as (Tool.zip) while the file on disk is
    // tool.zip. The check fields are those of the file on disk.
    QCOMPARE(m_server->readFile("trialmods2.txt"),
             "T|U|V|w.zip;Tool|Alice|Wizard|Tool.zip" + listedCheck("PK\x03\x04 tool"));
    // A utility entry has three fields, name, "PC" and the submitted link, and no size or SHA-256
    // fields.
    QCOMPARE(m_server->readFile("utilities.txt"),
             QByteArray("Tool|PC|http://example.com/tool.zip"));
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n"); // not asked for
}

void TestServerModeration::approveRefusesBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    // Each row adds its options to "approve <id>"; the message column is a piece the command's
    // output must contain. An author containing '|' is refused because '|' separates fields in a
    // list entry.
    QTest::newRow("author with a bar")
        << QStringList{"--author", "A|B", "--as", "x.zip"} << QByteArray("\"|\"");
    QTest::newRow("author as a path")
        << QStringList{"--author", "..", "--as", "x.zip"} << QByteArray("folder name");
    QTest::newRow("unknown list") << QStringList{"--lists", "pc,gamecube", "--as", "x.zip"}
                                  << QByteArray("\"gamecube\" is not a list");
    // With neither --file nor --as the approval has no file to list, and the message points at
    // --file.
    QTest::newRow("no file") << QStringList{} << QByteArray("--file");
    QTest::newRow("file missing from uploads")
        << QStringList{"--as", "nothere.zip"} << QByteArray("does not exist");
    QTest::newRow("file name with a semicolon")
        << QStringList{"--as", "a;b.zip"} << QByteArray("\";\"");
}

// Every refusal must leave the list byte for byte as init wrote it, create no uploads/maker folder
// and keep the submission pending. In other words, input is checked before anything is written.
void TestServerModeration::approveRefusesBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    const qint64 id = submit("modname=M&modlink=http:%2F%2Fe.com%2Fm.zip&modmaker=Maker"
                             "&pc=True&map=Wizard&action=getlisted");
    QVERIFY(id > 0);
    QByteArray out;
    QVERIFY(m_server->command(QStringList{"approve", QString::number(id)} + arguments, &out) != 0);
    QVERIFY2(out.contains(message), out.constData());
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    QVERIFY(!QDir(m_server->path("uploads/maker")).exists());
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));
}

// Writes a value into the stored form directly with SQL, without the service's own checks. Name
// and value are written as hex blob literals so that any byte, including controls, NUL and bytes
// that are not UTF-8, survives the quoting.
void TestServerModeration::storeField(qint64 id, const QByteArray &name, const QByteArray &value)
{
    const auto bytes = [](const QByteArray &b) {
        // For the bytes "ab" this gives '\x6162'::bytea under Postgres and X'6162' otherwise.
        return ServerFixture::usesPostgres() ? "'\\x" + b.toHex() + "'::bytea"
                                             : "X'" + b.toHex() + "'";
    };
    QVERIFY(m_server->sql("UPDATE fields SET value = " + bytes(value) + " WHERE request = " +
                          QByteArray::number(id) + " AND name = " + bytes(name)));
    const QList<StoredForm> forms = storedForms(m_server->database());
    const auto form =
        std::find_if(forms.begin(), forms.end(), [&](const StoredForm &f) { return f.id == id; });
    // An UPDATE that matches no row is not an SQL error, so the form is read back to make sure the
    // value really landed. A QVERIFY failing inside this helper returns only from the helper: the
    // test is marked failed, but the caller goes on.
    QVERIFY(form != forms.end() && form->fields.contains(qMakePair(name, value)));
}

void TestServerModeration::approveRefusesControlsInListFields_data()
{
    // utility picks the utility form over the mod form. field and value, when field is not empty,
    // overwrite one stored field. arguments are extra approve options, and character is the code
    // point the refusal must name.
    QTest::addColumn<bool>("utility");
    QTest::addColumn<QByteArray>("field"); // stored with the value below; empty: none
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("character");
    // The stored name mixes a right-to-left override with an escape sequence and a bell. The
    // refusal is expected to name U+202E.
    QTest::newRow("override and escape in the stored name")
        << false << QByteArray("modname") << QByteArray("Evil \u202Epiz.exe\x1b[2J\a")
        << QStringList() << QByteArray("U+202E");
    QTest::newRow("override in the stored map")
        << false << QByteArray("map") << QByteArray("Blood \u202EGulch") << QStringList()
        << QByteArray("U+202E");
    // The literal is split after "\x85" because a hex escape in C++ takes every following hex
    // digit. Without the split, "B" would become part of the escape.
    QTest::newRow("C1 control in the stored name") << false << QByteArray("modname")
                                                   << QByteArray("A\xc2\x85"
                                                                 "B")
                                                   << QStringList() << QByteArray("U+0085");
    // A lone 0x9B byte, not valid UTF-8, is expected to be reported as the code point U+009B. The
    // literal is split so "31m" is not read into the escape.
    QTest::newRow("C1 control in the stored maker, Latin-1")
        << false << QByteArray("modmaker")
        << QByteArray("M\x9b"
                      "31m")
        << QStringList() << QByteArray("U+009B");
    QTest::newRow("tab in the stored map") << false << QByteArray("map") << QByteArray("a\tb")
                                           << QStringList() << QByteArray("U+0009");
    // From here on the character comes from an option instead of the stored form, so field stays
    // empty and no SQL runs.
    QTest::newRow("--name with a left-to-right mark")
        << false << QByteArray() << QByteArray() << QStringList{"--name", "A\u200Eb"}
        << QByteArray("U+200E");
    QTest::newRow("--map with an Arabic letter mark")
        << false << QByteArray() << QByteArray() << QStringList{"--map", "M\u061C"}
        << QByteArray("U+061C");
    QTest::newRow("--author with an isolate")
        << false << QByteArray() << QByteArray() << QStringList{"--author", "A\u2067"}
        << QByteArray("U+2067");
    QTest::newRow("--as with DEL") << false << QByteArray() << QByteArray()
                                   << QStringList{"--as", "a\x7f.zip"} << QByteArray("U+007F");
    // Utility rows exercise the fields only a utility entry uses: the version given with
    // --halo-version and the stored link.
    QTest::newRow("utility: --halo-version with an isolate")
        << true << QByteArray() << QByteArray() << QStringList{"--halo-version", "PC\u2068"}
        << QByteArray("U+2068");
    QTest::newRow("utility: stored link with a right-to-left mark")
        << true << QByteArray("modlink") << QByteArray("http://e.com/\u200Ft.zip") << QStringList()
        << QByteArray("U+200F");
}

// A character never applied in a name (a control, a bidi control) is refused in every field
// an approval lists, whether it was stored with the submission or given as an option.
void TestServerModeration::approveRefusesControlsInListFields()
{
    // Each row stores or passes one forbidden character and expects approve to fail naming it in
    // U+XXXX form. The lists, the utilities file and the submission's state must stay as they
    // were.
    QFETCH(bool, utility);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, character);
    // An upload and an existing utilities entry are laid first, so that a failure cannot be put
    // down to a missing file, and so that an untouched utilities file can be told apart from a
    // missing one.
    m_server->writeFile("uploads/maker/m.zip", "PK\x03\x04 m");
    m_server->writeFile("utilities.txt", "Other|PC|http://e.org/o.zip");
    const qint64 id = submit(utility ? "modname=Tool&modlink=http:%2F%2Fe.com%2Ft.zip"
                                       "&utility=True&pc=False&action=getlisted"
                                     : "modname=M&modlink=http:%2F%2Fe.com%2Fm.zip&modmaker=Maker"
                                       "&pc=True&map=Wizard&action=getlisted");
    QVERIFY(id > 0);
    if (!field.isEmpty())
        storeField(id, field, value);
    // Mod rows that do not test --as get "--as m.zip", so the refusal comes from the character and
    // not from the lack of a file. Utility rows get no file option.
    if (!utility && !arguments.contains("--as"))
        arguments += QStringList{"--as", "m.zip"};
    QByteArray out;
    QVERIFY(m_server->command(QStringList{"approve", QString::number(id)} + arguments, &out) != 0);
    QVERIFY2(out.contains("cannot be listed") && out.contains(character), out.constData());
    // The output may name a character only by its code point. None of these raw bytes (ESC, U+202E
    // in UTF-8, U+0085 in UTF-8, a lone 0x9B, tab) may be printed back.
    for (const char *raw : {"\x1b", "\xe2\x80\xae", "\xc2\x85", "\x9b", "\t"})
        QVERIFY2(!out.contains(raw), out.constData());
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    QCOMPARE(m_server->readFile("utilities.txt"), QByteArray("Other|PC|http://e.org/o.zip"));
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));
}

void TestServerModeration::rejectLeavesListsAlone()
{
    // A badmod report is stored like any form, but it is not a submission, so reject must refuse
    // it.
    const qint64 report = submit("action=badmod&mod=Mod+A");
    // modlink=x is accepted at submission time, so even a form with a useless link becomes a
    // pending submission that can be rejected.
    const qint64 id = submit("modname=Spam&modlink=x&pc=True&action=getlisted");
    QVERIFY(report > 0 && id > 0);
    QByteArray out;
    QVERIFY(m_server->command({"reject", QString::number(report)}, &out) != 0); // not a submission
    QCOMPARE(m_server->command({"reject", QString::number(id), "--reason", "not a mod"}), 0);
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    QCOMPARE(m_server->command({"pending"}, &out), 0);
    QVERIFY(!out.contains("Spam"));
    QCOMPARE(m_server->command({"pending", "--all"}, &out), 0);
    // With --all the rejected submission is listed with its state, two spaces, and the reason in
    // parentheses.
    QVERIFY(out.contains("rejected  (not a mod)"));
    // A rejected submission can no longer be approved, even with a file name given.
    QVERIFY(m_server->command({"approve", QString::number(id), "--as", "x.zip"}) != 0);
}

void TestServerModeration::listingsShowExactFields()
{
    // The mod field carries é as UTF-8 and a CR LF, both percent-encoded in the form.
    QVERIFY(submit("action=brokenlink&version=2.1211&mod=Caf\xc3\xa9%0D%0A2&link=l") > 0);
    QVERIFY(submit("action=bug&details=Crash") > 0);
    QVERIFY(submit("modname=New&modlink=x&action=getlisted") > 0);
    QByteArray reports, bugs, pending;
    QCOMPARE(m_server->command({"reports"}, &reports), 0);
    QCOMPARE(m_server->command({"bugs"}, &bugs), 0);
    QCOMPARE(m_server->command({"pending"}, &pending), 0);
    // In the listing the CR and LF appear as the two-character escapes \r and \n, while é is
    // printed as its UTF-8 bytes.
    QVERIFY2(reports.contains("brokenlink  open\n") &&
                 reports.contains("mod: Caf\xc3\xa9\\r\\n2\n"),
             reports.constData());
    // Each listing holds only its own kind: reports has no bug and no submission, bugs has no
    // broken-link report, and pending shows the submission with the client's address.
    QVERIFY(!reports.contains("Crash") && !reports.contains("New"));
    QVERIFY(bugs.contains("details: Crash") && !bugs.contains("brokenlink"));
    QVERIFY(pending.contains("modname: New") && pending.contains("127.0.0.1"));
}

void TestServerModeration::banAndUnbanEditBannedList()
{
    // The ban list starts with a trailing newline. The first ban rewrites it as '|'-separated
    // entries without it.
    m_server->writeFile("bannedips.txt", "203.0.113.7\n");
    QCOMPARE(m_server->command({"ban", "10.0.0.2"}), 0);
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("203.0.113.7|10.0.0.2"));
    // Banning an address already listed leaves the file unchanged rather than adding a duplicate.
    QCOMPARE(m_server->command({"ban", "10.0.0.2"}), 0);
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("203.0.113.7|10.0.0.2"));
    // '|' separates entries in bannedips.txt, so an argument containing one is refused.
    QVERIFY(m_server->command({"ban", "10.0.0.3|10.0.0.4"}) != 0);
    QCOMPARE(m_server->command({"unban", "203.0.113.7"}), 0);
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("10.0.0.2"));
    QCOMPARE(m_server->command({"unban", "10.0.0.2"}), 0);
    // Removing the last entry leaves an empty file, not a missing one.
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray(""));
    // One entry, whatever the spelling it is given in.
    QCOMPARE(m_server->command({"ban", "2001:db8::1"}), 0);
    // The second spelling of the same IPv6 address is recognised as already banned and reported in
    // compressed lowercase form. The file keeps a single entry.
    QByteArray said;
    QCOMPARE(m_server->command({"ban", "2001:DB8:0:0:0:0:0:1"}, &said), 0);
    QVERIFY2(said.contains("2001:db8::1 is already banned"), said.constData());
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("2001:db8::1"));
    // Unbanning works from yet another spelling, with a leading zero in a group.
    QCOMPARE(m_server->command({"unban", "2001:0db8::0:1"}), 0);
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray(""));
    // An address inside a banned network is not unbanned alone: the answer says why.
    QCOMPARE(m_server->command({"ban", "10.1.0.0/16"}), 0);
    // Unbanning an address inside a banned network succeeds as a command but changes nothing. The
    // answer names the network that still covers the address.
    QCOMPARE(m_server->command({"unban", "10.1.2.3"}, &said), 0);
    QVERIFY2(said.contains("10.1.2.3 is not banned") && said.contains("10.1.0.0/16"),
             said.constData());
    QCOMPARE(m_server->command({"unban", "10.1.0.0/16"}), 0);
    QVERIFY(leftovers(*m_server).isEmpty());

    // The service reads the list as it is now.
    QCOMPARE(m_server->command({"ban", "127.0.0.1"}), 0);
    QCOMPARE(exchange(m_server->port(), clientPost("modname=M&modlink=x&action=getlisted")).status,
             403);
    QCOMPARE(m_server->command({"unban", "127.0.0.1"}), 0);
    QCOMPARE(exchange(m_server->port(), clientPost("modname=M&modlink=x&action=getlisted")).status,
             200);

    // The IPv6 loopback is that address alone: IPv4 clients, compared in ::ffff:0:0/96 inside
    // ::/64, stay free, and no IPv6 network is taken that would cover them.
    QCOMPARE(m_server->command({"ban", "::1"}, &said), 0);
    // The confirmation must not mention a /64. The IPv4 client's next post still gets 200.
    QVERIFY2(said.contains("::1 banned") && !said.contains("/64"), said.constData());
    QCOMPARE(exchange(m_server->port(), clientPost("modname=M&modlink=x&action=getlisted")).status,
             200);
    QCOMPARE(m_server->command({"unban", "127.0.0.1"}, &said), 0);
    QVERIFY2(said.contains("127.0.0.1 is not banned") && !said.contains("lies in"),
             said.constData());
    // ::1/64 would also cover the IPv4-mapped range, so it is refused. The file keeps only "::1".
    QVERIFY(m_server->command({"ban", "::1/64"}, &said) != 0);
    QVERIFY2(said.contains("covers every IPv4 client"), said.constData());
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("::1"));
}

void TestServerModeration::approveKeepsFilesInside_data()
{
    QTest::addColumn<QByteArray>("maker");      // as sent in the form
    QTest::addColumn<QStringList>("arguments"); // FILE stands for the moderator's file
    QTest::addColumn<QString>("trap");          // a symlink out of the catalogue laid first
    QTest::addColumn<QByteArray>("filedAs");    // beneath DIR/tarnvale; empty: refused

    // The row below stores this sequence three times ahead of "escaped".
    const QByteArray up = "%C0%AE%C0%AE%C0%AF"; // an overlong "../"
    // The stored maker is made of bytes that are not valid UTF-8. This row expects success: the
    // upload is filed in a folder named by exactly those bytes beneath uploads, and nothing
    // escapes the catalogue.
    QTest::newRow("overlong dots in the maker")
        << up + up + up + "escaped" << QStringList{"--file", "FILE"} << QString()
        << QByteArray("uploads/\xc0\xae\xc0\xae\xc0\xaf\xc0\xae\xc0\xae\xc0\xaf\xc0\xae\xc0\xae"
                      "\xc0\xaf"
                      "escaped/moded.zip");
    QTest::newRow("--author up and out")
        << QByteArray("Maker") << QStringList{"--author", "../../..", "--file", "FILE"} << QString()
        << QByteArray();
    QTest::newRow("--author with a slash")
        << QByteArray("Maker") << QStringList{"--author", "a/../../b", "--file", "FILE"}
        << QString() << QByteArray();
    QTest::newRow("--author hidden")
        << QByteArray("Maker") << QStringList{"--author", ".maker", "--file", "FILE"} << QString()
        << QByteArray();
    QTest::newRow("--author with ESC")
        << QByteArray("Maker") << QStringList{"--author", "A\x1b[2J", "--file", "FILE"} << QString()
        << QByteArray();
    QTest::newRow("maker with a slash")
        << QByteArray("..%2F..%2Fout") << QStringList{"--file", "FILE"} << QString()
        << QByteArray();
    // A right-to-left override would show the folder's name backwards wherever it is listed.
    QTest::newRow("maker with a bidirectional override")
        << QByteArray("Evil%E2%80%AEpiz.exe") << QStringList{"--file", "FILE"} << QString()
        << QByteArray();
    QTest::newRow("--as with an isolate")
        << QByteArray("Maker") << QStringList{"--as", "a\u2066b.zip"} << QString() << QByteArray();
    QTest::newRow("--as up and out")
        << QByteArray("Maker") << QStringList{"--as", "../../x.zip"} << QString() << QByteArray();
    // Here the maker's upload folder is a symlink to a folder outside the catalogue, laid before
    // the approval.
    QTest::newRow("maker's folder is a symlink out")
        << QByteArray("Maker") << QStringList{"--file", "FILE"} << QString("uploads/maker")
        << QByteArray();
    // Here the list file itself is a symlink to a list outside the catalogue.
    QTest::newRow("list is a symlink out") << QByteArray("Maker") << QStringList{"--file", "FILE"}
                                           << QString("pcmods2.txt") << QByteArray();
}

// Whatever the names, nothing is written outside the catalogue folder: a name is filed
// beneath it as it is or the approval is refused, and a symlink on the way makes it fail.
void TestServerModeration::approveKeepsFilesInside()
{
    // Each row lays an optional symlink, stores an optional maker and runs approve. Whatever the
    // outcome, nothing may appear next to the catalogue folder or inside the outside folder, and
    // the outside list must keep its bytes.
    QFETCH(QByteArray, maker);
    QFETCH(QStringList, arguments);
    QFETCH(QString, trap);
    QFETCH(QByteArray, filedAs);

    QTemporaryDir outside;
    const QByteArray outsideList = "Outside|List|Not|ours.zip";
    QFile list(outside.filePath("list.txt"));
    QVERIFY(list.open(QIODevice::WriteOnly) && list.write(outsideList) > 0);
    list.close();
    // The trap replaces an existing path: pcmods2.txt was written by init. QFile::link does not
    // overwrite, so the path is removed first.
    if (!trap.isEmpty()) {
        const QString link = m_server->path(trap);
        QFile::remove(link);
        // A trap ending in .txt points at the outside list file; any other trap points at the
        // outside folder itself.
        const QString target =
            trap.endsWith(".txt") ? outside.filePath("list.txt") : outside.path();
        QVERIFY(QFile::link(target, link));
    }
    // The form always sends the maker "Maker". Rows with another maker then overwrite the stored
    // value with its percent-decoded bytes, so "..%2F..%2Fout" is stored as "../../out".
    const qint64 id = submit("modname=Moded&modlink=http:%2F%2Fe.com%2Fm.zip&modmaker=Maker"
                             "&pc=True&map=Wizard&action=getlisted");
    QVERIFY(id > 0);
    // The maker as stored, whether or not the form takes it today.
    if (maker != "Maker")
        storeField(id, "modmaker", QByteArray::fromPercentEncoding(maker));
    const QString file = m_files.filePath("moded.zip");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("PK\x03\x04 moded") > 0);
    f.close();
    // Rows that name FILE get the path of the file just written in the outside folder.
    arguments.replaceInStrings("FILE", file);

    QByteArray out;
    const int code =
        m_server->command(QStringList{"approve", QString::number(id)} + arguments, &out);

    // These names come from the rows: "escaped" from the overlong row, "out" from the maker with a
    // slash, and "b" from the --author with a slash.
    const QDir parent(m_server->catalogue() + "/..");
    QVERIFY(!parent.exists("escaped") && !parent.exists("out") && !parent.exists("b"));
    // The outside folder must hold only list.txt. A new file or folder there would mean an upload
    // was written through a symlink.
    QCOMPARE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{"list.txt"});
    QVERIFY(list.open(QIODevice::ReadOnly));
    QCOMPARE(list.readAll(), outsideList);
    if (filedAs.isEmpty()) {
        QVERIFY2(code != 0, out.constData());
        QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));
    } else {
        QVERIFY2(code == 0, out.constData());
        // The expected path is built as raw bytes and checked through std::filesystem. This lets
        // bytes that are not valid UTF-8 reach the file system unchanged.
        const std::string filed =
            QFile::encodeName(m_server->path("")).toStdString() + filedAs.toStdString();
        QVERIFY(std::filesystem::is_regular_file(filed));
    }
    // The raw bytes of a control character never reach the moderator's terminal.
    QVERIFY2(!out.contains('\x1b'), out.constData());
}

void TestServerModeration::banTakesAddressesAndNetworks_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("entry"); // as the list keeps it; empty: refused
    // Each row gives the argument as typed and the entry the list keeps, or an empty entry for a
    // refusal. The kept form is normalised, so the same address always gives the same entry.
    QTest::newRow("IPv4") << "192.0.2.1" << QByteArray("192.0.2.1");
    QTest::newRow("IPv6") << "2001:db8::1" << QByteArray("2001:db8::1");
    QTest::newRow("IPv6 long, upper case") << "2001:DB8:0:0::1" << QByteArray("2001:db8::1");
    QTest::newRow("IPv6 loopback") << "::1" << QByteArray("::1");
    // An IPv4-mapped IPv6 address is kept as plain IPv4.
    QTest::newRow("IPv4 in IPv6") << "::ffff:192.0.2.1" << QByteArray("192.0.2.1");
    QTest::newRow("IPv4 network") << "198.51.100.7/24" << QByteArray("198.51.100.0/24");
    // A full-length IPv4 prefix collapses to the bare address, while the IPv6 /128 row below keeps
    // its length.
    QTest::newRow("IPv4 /32") << "192.0.2.9/32" << QByteArray("192.0.2.9");
    QTest::newRow("IPv6 network") << "2001:DB8:1::/48" << QByteArray("2001:db8:1::/48");
    QTest::newRow("IPv6 address alone") << "2001:db8::1/128" << QByteArray("2001:db8::1/128");
    QTest::newRow("IPv4 network in IPv6") << "::ffff:192.0.2.0/120" << QByteArray("192.0.2.0/24");
    QTest::newRow("unspecified IPv6") << "::" << QByteArray("::");
    QTest::newRow("IPv4-compatible") << "::abcd" << QByteArray("::abcd");
    // ::1/64 and ::/80 are refused because both would cover ::ffff:0:0/96, the range IPv4 clients
    // are compared in.
    QTest::newRow("loopback's /64") << "::1/64" << QByteArray();
    QTest::newRow("IPv6 over the mapped range") << "::/80" << QByteArray();
    QTest::newRow("the mapped range: all IPv4") << "::ffff:0:0/96" << QByteArray("0.0.0.0/0");
    QTest::newRow("length too long") << "192.0.2.1/33" << QByteArray();
    QTest::newRow("IPv6 length too long") << "::1/129" << QByteArray();
    // A prefix length must be written without leading zeros and must not be empty.
    QTest::newRow("length with a leading zero") << "192.0.2.0/024" << QByteArray();
    QTest::newRow("no length") << "192.0.2.0/" << QByteArray();
    QTest::newRow("semicolon") << "1.2.3.4;x" << QByteArray();
    QTest::newRow("path") << "../x" << QByteArray();
    QTest::newRow("three parts") << "1.2.3" << QByteArray();
    QTest::newRow("out of range") << "256.1.1.1" << QByteArray();
    QTest::newRow("trailing space") << "1.2.3.4 " << QByteArray();
    QTest::newRow("IPv6 zone") << "fe80::1%eth0" << QByteArray();
    QTest::newRow("host name") << "example.com" << QByteArray();
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("escape") << "1.2.3.4\x1b[2J" << QByteArray();
}

// Each row starts from one ban. Success must append "|" and the normalised entry; a refusal must
// leave the file as it was. No output may contain a raw ESC.
void TestServerModeration::banTakesAddressesAndNetworks()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, entry);
    m_server->writeFile("bannedips.txt", "203.0.113.7");
    QByteArray out;
    const int code = m_server->command({"ban", address}, &out);
    QVERIFY2((code == 0) == !entry.isEmpty(), out.constData());
    QCOMPARE(m_server->readFile("bannedips.txt"),
             entry.isEmpty() ? QByteArray("203.0.113.7") : "203.0.113.7|" + entry);
    QVERIFY(!out.contains('\x1b'));
    if (entry.isEmpty())
        return;
    // Taken out again by the same spelling.
    QCOMPARE(m_server->command({"unban", address}), 0);
    // Unbanning with the spelling first given removes the normalised entry, showing both commands
    // normalise alike.
    QCOMPARE(m_server->readFile("bannedips.txt"), QByteArray("203.0.113.7"));
}

void TestServerModeration::listingsEscapeControlBytes()
{
    // A report whose mod field holds a bell and ESC sequences, percent-encoded.
    QVERIFY(submit("action=badmod&mod=Bell%07%1B%5D0%3Bowned%07&version=2.1211") > 0);
    // A submission the form refuses today, as an older service stored it.
    const qint64 submission = submit("modname=A&modlink=x&action=getlisted&map=M");
    // The form rejects control characters today, so the submission is sent clean and its fields
    // are then overwritten through SQL.
    QVERIFY(submission > 0);
    storeField(submission, "modname",
               "A\x1b[2J\xc2\x9b"
               "31m");
    // The stored map is U+2028, the line separator, in UTF-8.
    storeField(submission, "map", "\xe2\x80\xa8");
    // Layout controls a terminal obeys unseen: a right-to-left override, an isolate.
    QVERIFY(submit("action=brokenlink&mod=exe.%E2%80%AEpiz&link=%E2%81%A6x") > 0);
    // Both listings are checked. Any byte at 0x80 or above passes the per-byte test, so the
    // encoded C1 and layout characters are looked for separately.
    for (const char *command : {"reports", "pending"}) {
        QByteArray out;
        QCOMPARE(m_server->command({command}, &out), 0);
        for (const char c : out)
            QVERIFY2(static_cast<unsigned char>(c) >= 0x20 || c == '\n', out.constData());
        QVERIFY(!out.contains("\xc2\x9b"));
        for (const char *raw : {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\xa8"})
            QVERIFY2(!out.contains(raw), out.constData());
        QVERIFY2(out.contains("\\x1B"), out.constData());
        QVERIFY2(out.contains(command == QByteArray("reports") ? "exe.\\u202Epiz" : "\\u2028"),
                 out.constData());
    }
}

void TestServerModeration::resolveClosesOpenReports()
{
    // Three forms, stored in this order: a broken-link report, a bug and a submission. The final
    // state checks rely on that order.
    const qint64 report = submit("action=brokenlink&version=2.1211&mod=Mod+A&link=l");
    const qint64 bug = submit("action=bug&version=2.1211&details=Crash");
    const qint64 submission = submit("modname=New&modlink=x&action=getlisted");
    QVERIFY(report > 0 && bug > 0 && submission > 0);

    QByteArray out;
    QCOMPARE(m_server->command({"resolve", QString::number(report), "--note", "link fixed"}, &out),
             0);
    QCOMPARE(m_server->command({"reports"}, &out), 0);
    // The default listing shows only open reports; when none is open it prints exactly
    // "nothing\n".
    QCOMPARE(out, QByteArray("nothing\n")); // only what still waits
    QCOMPARE(m_server->command({"reports", "--all"}, &out), 0);
    // With --all a closed report shows its state and the note in parentheses.
    QVERIFY2(out.contains("brokenlink  closed  (link fixed)"), out.constData());
    QCOMPARE(m_server->command({"resolve", QString::number(bug)}), 0);
    QCOMPARE(m_server->command({"bugs"}, &out), 0);
    QCOMPARE(out, QByteArray("nothing\n"));

    // Refused, saying why, and nothing changes.
    const struct {
        qint64 id;
        const char *message;
    } refused[] = {{report, "already closed"},
                   {submission, "is a submission"},
                   {submission + 100, "there is no report"}};
    // Each refused id gives exit code 1 and a reason. submission + 100 is beyond the three ids
    // stored here, so no form has it.
    for (const auto &r : refused) {
        QCOMPARE(m_server->command({"resolve", QString::number(r.id)}, &out), 1);
        QVERIFY2(out.contains(r.message), out.constData());
    }
    // An id that is not a number gives exit code 2. In these tests 2 marks a usage error, while 1
    // marks a refused act.
    QCOMPARE(m_server->command({"resolve", "first"}, &out), 2);
    const QList<StoredForm> forms = storedForms(m_server->database());
    // Only the report and the bug were closed; the submission stays pending.
    QCOMPARE(forms.size(), 3);
    QCOMPARE(forms[0].state, QByteArray("closed"));
    QCOMPARE(forms[1].state, QByteArray("closed"));
    QCOMPARE(forms[2].state, QByteArray("pending"));
}

void TestServerModeration::delistRemovesOneEntry_data()
{
    QTest::addColumn<QString>("file");      // the list file, as laid before the command
    QTest::addColumn<QByteArray>("before"); // its content; empty: as init() wrote it
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("after"); // when the command succeeds
    QTest::addColumn<QByteArray>("message");

    // Two entries name same.zip under different authors, so the file alone does not pick one.
    const QByteArray twoOfOneFile = "X|Alice|M|same.zip;Y|Bob|M|same.zip;Z|Carl|M|z.zip";
    // Entries are matched by their exact file field. Removing modb.zip leaves Mod A alone, with no
    // ';' and no trailing newline.
    QTest::newRow("by its file, exactly")
        << "pcmods2.txt" << QByteArray() << QStringList{"--list", "pc", "--file", "modb.zip"} << 0
        << QByteArray("Mod A|Alice|Map One|ModA.ZIP") << QByteArray("removed from pcmods2.txt");
    // The list holds ModA.ZIP, so "moda.zip" matches nothing: delisting compares letter case
    // exactly.
    QTest::newRow("letter case as the list holds it")
        << "pcmods2.txt" << QByteArray() << QStringList{"--list", "pc", "--file", "moda.zip"} << 1
        << QByteArray() << QByteArray("no entry of pcmods2.txt has the file \"moda.zip\"");
    // trialmods2.txt holds one entry; removing it leaves an empty file.
    QTest::newRow("the last entry leaves an empty list")
        << "trialmods2.txt" << QByteArray() << QStringList{"--list", "trial", "--file", "w.zip"}
        << 0 << QByteArray("") << QByteArray("removed");
    // A utility entry is found by its link, the third field.
    QTest::newRow("a utility by its link")
        << "utilities.txt" << QByteArray("Tool|PC|http://e.org/t.zip;Other|PC|http://e.org/o.zip")
        << QStringList{"--list", "utility", "--file", "http://e.org/t.zip"} << 0
        << QByteArray("Other|PC|http://e.org/o.zip") << QByteArray("removed");
    // When the file matches two entries the command refuses and asks for --author to pick one.
    QTest::newRow("one file, two entries")
        << "xboxmods2.txt" << twoOfOneFile << QStringList{"--list", "xbox", "--file", "same.zip"}
        << 1 << QByteArray() << QByteArray("give --author");
    QTest::newRow("one file, the author chosen")
        << "xboxmods2.txt" << twoOfOneFile
        << QStringList{"--list", "xbox", "--file", "same.zip", "--author", "Bob"} << 0
        << QByteArray("X|Alice|M|same.zip;Z|Carl|M|z.zip") << QByteArray("removed");
    QTest::newRow("no such list") << "pcmods2.txt" << QByteArray()
                                  << QStringList{"--list", "gamecube", "--file", "modb.zip"} << 2
                                  << QByteArray() << QByteArray("not a list");
    QTest::newRow("no file given") << "pcmods2.txt" << QByteArray() << QStringList{"--list", "pc"}
                                   << 2 << QByteArray() << QByteArray("needs --file");
    // "halo2" marks the row whose list file is a symlink to a list outside the catalogue. The
    // refusal names xbox2mods2.txt, the file the halo2 list uses.
    QTest::newRow("list is a symlink out")
        << "halo2" << QByteArray() << QStringList{"--list", "halo2", "--file", "ours.zip"} << 1
        << QByteArray() << QByteArray("xbox2mods2.txt");
}

void TestServerModeration::delistRemovesOneEntry()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, before);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, message);

    QTemporaryDir outside;
    const QByteArray outsideList = "Outside|List|Not|ours.zip";
    // For the symlink row the list file is replaced by a link to a new outside list, and the file
    // name becomes xbox2mods2.txt.
    if (file == "halo2") { // the list is a link to a file outside the catalogue
        QFile list(outside.filePath("list.txt"));
        QVERIFY(list.open(QIODevice::WriteOnly) && list.write(outsideList) > 0);
        list.close();
        file = "xbox2mods2.txt";
        QVERIFY(QFile::link(outside.filePath("list.txt"), m_server->path(file)));
    } else if (!before.isEmpty()) {
        m_server->writeFile(file, before);
    }
    // modb.zip is the upload of a listed entry. It is checked at the end to prove delisting
    // removes only the entry, not the upload.
    m_server->writeFile("uploads/bob/modb.zip", "PK\x03\x04 modb");
    // Read before the command, so a refused delisting can be shown to leave the list byte for
    // byte.
    const QByteArray was = m_server->readFile(file);
    const ino_t inodeBefore = inode(m_server->path(file));

    QByteArray out;
    QCOMPARE(m_server->command(QStringList{"delist"} + arguments, &out), code);
    QVERIFY2(out.contains(message), out.constData());
    // On success the list is swapped for a new file and served at once under /tarnvale/ with the
    // new content.
    if (code == 0) {
        QCOMPARE(m_server->readFile(file), after);
        QVERIFY(inode(m_server->path(file)) != inodeBefore); // replaced whole
        // The service serves the new list at once.
        QCOMPARE(exchange(m_server->port(), clientGet("/tarnvale/" + file.toUtf8())).body, after);
    } else {
        // Any refusal leaves the list exactly as it was read before the command.
        QCOMPARE(m_server->readFile(file), was);
    }
    QVERIFY(leftovers(*m_server).isEmpty());
    QCOMPARE(m_server->readFile("uploads/bob/modb.zip"), QByteArray("PK\x03\x04 modb")); // kept
    // Only the symlink row creates the outside list. When it exists it must still hold its bytes.
    QFile list(outside.filePath("list.txt"));
    if (list.open(QIODevice::ReadOnly))
        QCOMPARE(list.readAll(), outsideList);
}

// The JSON listings hold any bytes a client sent as a document a strict parser takes, each
// string as sent where it is UTF-8.
void TestServerModeration::listingsAsJson()
{
    // Quote, backslash, C0, DEL, bytes that are no UTF-8 (a stray FF, an overlong "."), UTF-8,
    // the line separator U+2028, NUL and the C1 control U+009B.
    const QByteArray hostile = "a%22b%5Cc%01%1B%7F%FF%C0%AE+%C3%A9+%E2%80%A8+%00+%C2%9B";
    // The expected decoding: '+' becomes a space, NUL is kept, and each byte that starts no valid
    // UTF-8 sequence becomes one U+FFFD. FF, C0 and AE therefore give three U+FFFD in a row, and
    // é, U+2028 and U+009B decode normally.
    const QString decoded = QString("a\"b\\c") + QChar(1) + QChar(0x1B) + QChar(0x7F) +
                            QChar(0xFFFD) + QChar(0xFFFD) + QChar(0xFFFD) + " " + QChar(0xE9) +
                            " " + QChar(0x2028) + " " + QChar(0) + " " + QChar(0x9B);
    // The report's fields are stored in form order, action, version, mod, so fields[2] is the mod.
    QVERIFY(submit("action=badmod&version=2.1211&mod=" + hostile) > 0);
    // The bug carries the bytes twice; its fields[2] is the summary.
    QVERIFY(submit("action=bug&details=" + hostile + "&summary=" + hostile) > 0);
    // A submission the form refuses today, as an older service stored it.
    const qint64 submission = submit("modname=x&modlink=x&action=getlisted");
    // A submission the form would refuse today, which then receives the raw value by SQL.
    QVERIFY(submission > 0);
    // Copies hostile, turns '+' into a space and then percent-decodes, the same decoding the form
    // applies, so the stored bytes are what the client sent.
    storeField(submission, "modname",
               QByteArray::fromPercentEncoding(QByteArray(hostile).replace('+', ' ')));
    {
        // The reject inside this block runs as a moderator whose name has a non-ASCII letter;
        // leaving the block ends the acting.
        const ActingModerator zoe("Zo\xc3\xab");
        // The reason contains a tab. The JSON listing must give it back as a tab in the note.
        QCOMPARE(m_server->command({"reject", QString::number(submission), "--reason", "no\tgood"}),
                 0);
    }

    // A strict parser (python3's, on bytes that must decode as UTF-8) reads each listing; it
    // writes the document again in ASCII for Qt to read here.
    const auto parsed = [&](const QStringList &command) {
        // Returns an empty array on any failure (non-zero exit, a raw control byte, output the
        // strict parser refuses), so the size checks below fail instead of reading a bad document.
        QByteArray out;
        if (m_server->command(command, &out) != 0)
            return QJsonArray();
        // JSON must escape every control character, so any raw byte below 0x20 other than a
        // newline fails the listing.
        for (const char c : out) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
                return QJsonArray(); // a raw control byte in the output
        }
        QProcess python;
        // python3 decodes stdin as strict UTF-8 and parses it as JSON. It then writes the result
        // back with every non-ASCII character escaped, so Qt reads only ASCII.
        python.start("python3",
                     {"-c", "import json,sys; d=json.loads(sys.stdin.buffer.read().decode("
                            "'utf-8', 'strict')); print(json.dumps(d, ensure_ascii=True))"});
        python.write(out);
        python.closeWriteChannel();
        // Waits up to ten seconds. A timeout or a parser error prints the raw output as a warning.
        if (!python.waitForFinished(10000) || python.exitCode() != 0) {
            qWarning("not JSON: %s", out.constData());
            return QJsonArray();
        }
        return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    };
    const QJsonArray reports = parsed({"reports", "--json"});
    QCOMPARE(reports.size(), 1);
    const QJsonObject report = reports[0].toObject();
    QCOMPARE(report["action"].toString(), QString("badmod"));
    QCOMPARE(report["state"].toString(), QString("open"));
    QCOMPARE(report["client"].toString(), QString("127.0.0.1"));
    // received is a timestamp ending in 'Z'. An open report has no decision time and no moderator,
    // both null.
    QVERIFY(report["id"].isDouble() && report["received"].toString().endsWith('Z'));
    QVERIFY(report["decided"].isNull() && report["moderator"].isNull());
    const QJsonArray fields = report["fields"].toArray();
    // Three fields: action, version and mod, in that order.
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields[0].toArray(), (QJsonArray{"action", "badmod"}));
    QCOMPARE(fields[2].toArray(), (QJsonArray{"mod", decoded}));

    const QJsonArray bugs = parsed({"bugs", "--json"});
    QCOMPARE(bugs.size(), 1);
    QCOMPARE(bugs[0].toObject()["fields"].toArray()[2].toArray(), (QJsonArray{"summary", decoded}));

    QByteArray none;
    QCOMPARE(m_server->command({"pending", "--json"}, &none), 0);
    // Without --all the decided submission is hidden, and an empty JSON listing is "[]" and a
    // newline.
    QCOMPARE(none, QByteArray("[]\n")); // decided: none waits
    const QJsonArray all = parsed({"pending", "--all", "--json"});
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].toObject()["note"].toString(), QString("no\tgood"));
    QCOMPARE(all[0].toObject()["moderator"].toString(), QString("Zo\u00eb"));
    // Compared as strings, which orders them in time only because both use the same fixed-width
    // format ending in 'Z'.
    QVERIFY(all[0].toObject()["decided"].toString() >= all[0].toObject()["received"].toString());
    QCOMPARE(all[0].toObject()["fields"].toArray()[0].toArray(), (QJsonArray{"modname", decoded}));
}

void TestServerModeration::concurrentDecisionsHaveOneWinner_data()
{
    QTest::addColumn<QString>("rival");   // the command that races an approval
    QTest::addColumn<bool>("twoFolders"); // the rival in a catalogue folder of its own
    QTest::newRow("approve and reject") << "reject" << false;
    QTest::newRow("approve twice") << "approve" << false;
    // Two machines, each with its folder and edit lock, on one database: the database's
    // transaction alone decides.
    QTest::newRow("approve and reject, two folders on one database") << "reject" << true;
}

namespace {

// Holds a catalogue's edit lock, as a moderation command does, until released.
class HeldEditLock {
public:
    // Opens or creates .tarnvale.lock in the given folder and blocks until it holds an exclusive
    // flock on it. O_CLOEXEC keeps the descriptor out of the QProcess children started later,
    // which would otherwise keep the lock after release. held() is false if open, flock or fstat
    // fails.
    explicit HeldEditLock(const QString &catalogue)
        : m_fd(::open(QFile::encodeName(catalogue + "/.tarnvale.lock").constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        struct stat st {};
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX) == 0 && ::fstat(m_fd, &st) == 0;
        // The inode is kept to find this lock's waiters in /proc/locks.
        m_inode = st.st_ino;
    }
    // Releasing twice is harmless: release sets the descriptor to -1 after closing it.
    ~HeldEditLock() { release(); }
    bool held() const { return m_held; }
    // Closing the only descriptor drops the flock, and the commands blocked on it can go on.
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // The processes that wait for it now, as the kernel lists them.
    QSet<qint64> waiters() const
    {
        // Reads /proc/locks, where a process blocked on a lock appears on a line whose second
        // field is "->". For "1: -> FLOCK ADVISORY WRITE 4242 08:01:5678 0 EOF" with inode 5678,
        // pid 4242 is collected. An unreadable /proc/locks gives an empty set.
        QSet<qint64> pids;
        QFile locks("/proc/locks");
        if (!locks.open(QIODevice::ReadOnly))
            return pids;
        for (const QByteArray &line : locks.readAll().split('\n')) {
            // simplified() collapses the padding spaces, so the fields can be taken by position.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.value(1) == "->" && fields.value(2) == "FLOCK" &&
                fields.value(6).endsWith(":" + QByteArray::number(qulonglong(m_inode))))
                pids.insert(fields.value(5).toLongLong());
        }
        return pids;
    }

private:
    // -1 when the open failed or after release.
    int m_fd = -1;
    bool m_held = false;
    ino_t m_inode = 0;
};

} // namespace

// Two moderators deciding one submission at once, each having read it pending: exactly one
// decision is taken, the other is refused with a sentence, and the list holds the mod exactly
// when the record says approved.
void TestServerModeration::concurrentDecisionsHaveOneWinner()
{
    // For each of 20 submissions, two commands are started while the test holds the edit lock, and
    // both are let go at once. Exactly one must succeed, the other must fail with the exact
    // sentence, and the list and records must agree with the winner.
    QFETCH(QString, rival);
    QFETCH(bool, twoFolders);
    constexpr int rounds = 20;
    // Restarted with raisedFormLimits because twenty submissions from one address would otherwise
    // exceed the form limits.
    QCOMPARE(m_server->stop(), 0);
    QVERIFY(m_server->start(raisedFormLimits)); // twenty submissions from one address
    m_server->writeFile("uploads/racer/race.zip", "PK\x03\x04 race");
    // The other machine's folder: a copy of the lists, the same database.
    QTemporaryDir other;
    // The second folder gets a copy of pcmods2.txt and of the upload, so a rival approving there
    // would find its file. It uses the same database.
    QVERIFY(QDir(other.path()).mkpath("tarnvale/uploads/racer"));
    QFile::copy(m_server->path("pcmods2.txt"), other.filePath("tarnvale/pcmods2.txt"));
    QFile::copy(m_server->path("uploads/racer/race.zip"),
                other.filePath("tarnvale/uploads/racer/race.zip"));
    QList<qint64> ids;
    // Submission i is named "Race i", so the index in ids gives the name expected in the list.
    for (int i = 0; i < rounds; ++i) {
        ids.append(submit("modname=Race+" + QByteArray::number(i) +
                          "&modlink=http:%2F%2Fe.org%2Fr.zip&modmaker=Racer&pc=True&map=M"
                          "&action=getlisted"));
        QVERIFY(ids.last() > 0);
    }
    QHash<qint64, QByteArray> winners;
    for (const qint64 id : ids) {
        const QStringList approve{"approve", QString::number(id), "--as", "race.zip"};
        const QStringList second =
            rival == "approve" ? approve
                               : QStringList{"reject", QString::number(id), "--reason", "r"};
        // Both read the submission pending, then wait for the edit locks the test holds, and
        // go on together when it lets go.
        HeldEditLock lock(m_server->catalogue());
        std::optional<HeldEditLock> otherLock;
        if (twoFolders)
            otherLock.emplace(other.path());
        QVERIFY(lock.held() && (!otherLock || otherLock->held()));
        // Told apart by who runs each, as the record keeps it.
        QProcess first, rivalProcess;
        // Each process gets its own SUDO_USER, and the record keeps that name as the moderator.
        // This tells the winner from the loser afterwards.
        for (auto [process, name] : {std::pair{&first, "first"}, {&rivalProcess, "second"}}) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("SUDO_USER", name);
            process->setProcessEnvironment(environment);
        }
        first.start(TARNVALE_SERVER_BIN, m_server->commandLine(approve));
        rivalProcess.start(TARNVALE_SERVER_BIN,
                           twoFolders ? second + QStringList{"--catalogue", other.path(),
                                                             "--database", m_server->database()}
                                      : m_server->commandLine(second));
        // A process seen waiting for a lock has read the submission already, and goes on only
        // when the test lets go; nothing else locks these folders. Each sighting is kept, so
        // that one poll cannot undo an earlier one. The bound only ends a failed run: a loaded
        // machine has taken ten seconds to get two processes this far. A command that ended
        // before it got there says why.
        QSet<qint64> waitedHere, waitedThere;
        // One folder: two distinct pids must have been seen waiting on the one lock. Two folders:
        // one on each. The sets only grow, so a process seen once stays counted even if a later
        // poll misses it.
        const auto bothWait = [&] {
            waitedHere += lock.waiters();
            if (!otherLock)
                return waitedHere.size() == 2;
            waitedThere += otherLock->waiters();
            return waitedHere.size() == 1 && waitedThere.size() == 1;
        };
        const auto ended = [](const QProcess &p) { return p.state() == QProcess::NotRunning; };
        // Polls for up to 60 seconds until both wait or a process has ended. An ended process then
        // fails the test with its error output.
        QTRY_VERIFY_WITH_TIMEOUT(bothWait() || ended(first) || ended(rivalProcess), 60000);
        for (QProcess *p : {&first, &rivalProcess})
            QVERIFY2(!ended(*p), p->readAllStandardError().constData());
        // Both locks are let go together, so the two commands race for the database.
        lock.release();
        if (otherLock)
            otherLock->release();
        QVERIFY(first.waitForFinished(30000) && rivalProcess.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(rivalProcess.exitStatus(), QProcess::NormalExit);
        const int codes[] = {first.exitCode(), rivalProcess.exitCode()};
        // Exactly one exit code is 0.
        QVERIFY2(
            (codes[0] == 0) != (codes[1] == 0),
            qPrintable(
                QStringLiteral("#%1: exit codes %2 and %3").arg(id).arg(codes[0]).arg(codes[1])));
        // The process that did not succeed must exit with 1 and one exact sentence naming the
        // other decision.
        QProcess &loser = codes[0] == 0 ? rivalProcess : first;
        QCOMPARE(loser.exitCode(), 1);
        const QByteArray said = loser.readAllStandardError();
        // The loser reports the winner's act. If the first process won, that act was an approval;
        // if the rival won, it was an approval only when the rival also approves, and otherwise a
        // rejection.
        const QByteArray decided = codes[0] == 0 || rival == "approve" ? "approved" : "rejected";
        QVERIFY2(said == "tarnvale-server: submission #" + QByteArray::number(id) + " was " +
                             decided + " meanwhile\n",
                 said.constData());
        // The winner's SUDO_USER name, to compare with the moderator field of the record.
        winners.insert(id, codes[0] == 0 ? "first" : "second");
    }

    const QByteArray list = m_server->readFile("pcmods2.txt");
    QByteArray out;
    QCOMPARE(m_server->command({"pending", "--all", "--json"}, &out), 0);
    const QJsonArray records = QJsonDocument::fromJson(out).array();
    QCOMPARE(records.size(), rounds);
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        const qint64 id = record["id"].toInteger();
        // For id ids[7] this is "Race 7|Racer|M|race.zip". The '|' after the number keeps "Race
        // 1|" from matching inside "Race 11|".
        const QByteArray entry =
            "Race " + QByteArray::number(ids.indexOf(id)) + "|Racer|M|race.zip";
        const QString state = record["state"].toString();
        QVERIFY2(state == "approved" || state == "rejected", qPrintable(state));
        // An approved submission is listed exactly once and a rejected one not at all.
        QCOMPARE(list.count(entry), state == "approved" ? 1 : 0);
        QCOMPARE(record["moderator"].toString().toUtf8(), winners.value(id));
        // When both processes approve, every round must end approved whoever won.
        if (rival == "approve")
            QCOMPARE(state, QString("approved"));
    }
    QFile otherList(other.filePath("tarnvale/pcmods2.txt"));
    QVERIFY(otherList.open(QIODevice::ReadOnly));
    // The second folder's list stays as copied: only a reject runs there, and a rejection lists
    // nothing.
    QCOMPARE(otherList.readAll(), m_pcList + "\n"); // a rejection lists nothing
}

void TestServerModeration::listEditsAtOnceLoseNothing_data()
{
    QTest::addColumn<QStringList>("one");
    QTest::addColumn<QStringList>("other");
    QTest::newRow("two bans") << QStringList{"ban", "10.0.0.2"} << QStringList{"ban", "10.0.0.3"};
    // An approval adds to pcmods2.txt while a delisting removes modb.zip from it, so both edit the
    // same file.
    QTest::newRow("an approval and a delisting of one list")
        << QStringList{"approve", "ID", "--as", "race.zip"}
        << QStringList{"delist", "--list", "pc", "--file", "modb.zip"};
}

// Two moderators editing lists at once, each command having started before the other ended:
// both edits are kept, as if one had run after the other.
void TestServerModeration::listEditsAtOnceLoseNothing()
{
    // In each of five rounds two list-editing commands are held at the edit lock and let go
    // together. Both must succeed, and both edits must show in the result.
    QFETCH(QStringList, one);
    QFETCH(QStringList, other);
    m_server->writeFile("uploads/racer/race.zip", "PK\x03\x04 race");
    for (int round = 0; round < 5; ++round) {
        // Reset each round: pcmods2.txt without a trailing newline and an empty ban list.
        m_server->writeFile("pcmods2.txt", m_pcList);
        m_server->writeFile("bannedips.txt", "");
        const qint64 id = submit("modname=Race&modlink=http:%2F%2Fe.org%2Fr.zip&modmaker=Racer"
                                 "&pc=True&map=M&action=getlisted");
        QVERIFY(id > 0);
        QStringList first = one;
        // The approval's "ID" placeholder becomes this round's submission id.
        first.replaceInStrings(QStringLiteral("ID"), QString::number(id));
        HeldEditLock lock(m_server->catalogue());
        QVERIFY(lock.held());
        QProcess a, b;
        a.start(TARNVALE_SERVER_BIN, m_server->commandLine(first));
        b.start(TARNVALE_SERVER_BIN, m_server->commandLine(other));
        QSet<qint64> waited;
        const auto ended = [](const QProcess &p) { return p.state() == QProcess::NotRunning; };
        // Waits until two distinct pids have been seen blocked on the lock, or one command has
        // ended.
        QTRY_VERIFY_WITH_TIMEOUT((waited += lock.waiters()).size() == 2 || ended(a) || ended(b),
                                 60000);
        for (QProcess *p : {&a, &b})
            QVERIFY2(!ended(*p), p->readAllStandardError().constData());
        lock.release();
        for (QProcess *p : {&a, &b}) {
            QVERIFY(p->waitForFinished(30000));
            QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0,
                     p->readAllStandardError().constData());
        }
        if (one.first() == "ban") {
            // Compared as a set, because either ban may have run first.
            const QList<QByteArray> banned = m_server->readFile("bannedips.txt").split('|');
            QCOMPARE(QSet<QByteArray>(banned.begin(), banned.end()),
                     (QSet<QByteArray>{"10.0.0.2", "10.0.0.3"}));
        } else {
            const QByteArray list = m_server->readFile("pcmods2.txt");
            // The approved entry follows Mod A with its check fields, and modb.zip is gone. This
            // shows neither command wrote over the other's change.
            QVERIFY2(list.startsWith("Mod A|Alice|Map One|ModA.ZIP;Race|Racer|M|race.zip|") &&
                         !list.contains("modb.zip"),
                     list.constData());
        }
    }
    // Each edit recorded once, none lost to the other.
    QByteArray out;
    QCOMPARE(m_server->command({"audit", "--json"}, &out), 0);
    // Five rounds of two acts each give ten audit records.
    QCOMPARE(QJsonDocument::fromJson(out).array().size(), 10);
}

// An approval whose last list cannot be written leaves every list as it was and the
// submission pending.
void TestServerModeration::failedListEditChangesNothing()
{
    // A folder is put where xboxmods2.txt would be, so the last list of the approval cannot be
    // replaced.
    m_server->writeFile("uploads/maker/m.zip", "PK\x03\x04 m");
    QVERIFY(QDir().mkpath(m_server->path("xboxmods2.txt"))); // a folder: it cannot be replaced
    // The form ticks no list; --lists below names them. halo2 is written to xbox2mods2.txt.
    const qint64 id = submit("modname=M&modlink=x&modmaker=Maker&map=Wizard&action=getlisted");
    QVERIFY(id > 0);
    QByteArray out;
    QCOMPARE(
        m_server->command(
            {"approve", QString::number(id), "--lists", "pc,halo2,xbox", "--as", "m.zip"}, &out),
        1);
    // The failure names the list that could not be written.
    QVERIFY2(out.contains("xboxmods2.txt"), out.constData());
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    // xbox2mods2.txt was created for halo2 before xbox failed, and must be gone again: lists
    // written earlier in the same approval are taken back.
    QVERIFY(!QFile::exists(m_server->path("xbox2mods2.txt"))); // made, then taken back
    QVERIFY(leftovers(*m_server).isEmpty());
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));
    // Once the list can be written, the same approval goes through.
    QVERIFY(QDir(m_server->path("xboxmods2.txt")).removeRecursively());
    // With the folder removed, the same approval succeeds and xbox2mods2.txt holds the single new
    // entry.
    QCOMPARE(m_server->command(
                 {"approve", QString::number(id), "--lists", "pc,halo2,xbox", "--as", "m.zip"}),
             0);
    QCOMPARE(m_server->readFile("xbox2mods2.txt"),
             "M|Maker|Wizard|m.zip" + listedCheck("PK\x03\x04 m"));
}

// Approving a mod whose file replaces one already listed gives every entry that downloads it
// the new size and SHA-256, in every mod list, and lists the mod once.
void TestServerModeration::approvalMeasuresEveryEntryOfItsUpload()
{
    // Stale fields: size 4 and 64 'a' characters. These do not match the new upload.
    const QByteArray stale = "|4|" + QByteArray(64, 'a');
    // pcmods2.txt already lists Snowy, ahead of the two init entries.
    m_server->writeFile("pcmods2.txt", "Snowy|Mod Squad|Gulch|Snowy.zip" + stale + ";" + m_pcList);
    // Another list has an entry for the same upload, with the author and file in upper case, a
    // different name and map, and an extra field after the check fields.
    m_server->writeFile("xbox2mods2.txt", "Old name|MOD SQUAD|Other|SNOWY.ZIP" + stale + "|extra");
    const qint64 id = submit("modname=Snowy&modlink=x&modmaker=Mod+Squad&map=Gulch&pc=True"
                             "&action=getlisted");
    QVERIFY(id > 0);
    const QByteArray zip = "PK\x03\x04 new snowy";
    QFile f(m_files.filePath("Snowy.zip"));
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(zip) == zip.size());
    f.close();
    QByteArray out;
    QCOMPARE(m_server->command({"approve", QString::number(id), "--file", f.fileName()}, &out), 0);
    // Snowy is not appended a second time: its existing entry gets the new size and SHA-256 in
    // place.
    QCOMPARE(m_server->readFile("pcmods2.txt"),
             "Snowy|Mod Squad|Gulch|Snowy.zip" + listedCheck(zip) + ";" + m_pcList);
    // The upper-case entry is recognised as the same upload and measured again; the extra field
    // after the check fields is kept.
    QCOMPARE(m_server->readFile("xbox2mods2.txt"),
             "Old name|MOD SQUAD|Other|SNOWY.ZIP" + listedCheck(zip) + "|extra");
    QCOMPARE(m_server->readFile("trialmods2.txt"), QByteArray("T|U|V|w.zip"));
    // check exits 1 because Mod A and Mod B have no uploads, but Snowy's entry is not among the
    // problems.
    QCOMPARE(m_server->command({"check", "--list", "pc"}, &out), 1); // Mod A, B: no uploads
    QVERIFY2(!out.contains("Snowy"), out.constData());
}

// "{check}" stands for the upload's own size and SHA-256 fields, "{sha}" for its SHA-256.
void TestServerModeration::checkAndRehash_data()
{
    // Each row lays one halo2 entry and an optional upload, runs check and then rehash, and
    // compares the messages and the rewritten entry.
    QTest::addColumn<QByteArray>("entry");
    // A null upload means no file is written; "PK aaa" is 6 bytes.
    QTest::addColumn<QByteArray>("upload"); // uploads/alice/a.zip; null: none
    QTest::addColumn<int>("checkExit");
    QTest::addColumn<QByteArray>("checkSays");
    QTest::addColumn<QByteArray>("rehashed");
    const QByteArray file = "PK aaa";
    const QByteArray none;
    QTest::newRow("matches") << QByteArray("A|Alice|M|a.zip{check}") << file << 0
                             << QByteArray("1 entry checked, 0 problems")
                             << QByteArray("A|Alice|M|a.zip{check}");
    QTest::newRow("no fields") << QByteArray("A|Alice|M|a.zip") << file << 0
                               << QByteArray("1 without a size and SHA-256")
                               << QByteArray("A|Alice|M|a.zip{check}");
    QTest::newRow("names in other letter case")
        << QByteArray("A|ALICE|M|A.Zip") << file << 0 << QByteArray("0 problems")
        << QByteArray("A|ALICE|M|A.Zip{check}");
    // A size written with a leading zero does not count as fields. check reports the entry as
    // without them, and rehash replaces them with fresh ones.
    QTest::newRow("malformed fields: unchecked")
        << QByteArray("A|Alice|M|a.zip|06|{sha}") << file << 0
        << QByteArray("1 without a size and SHA-256") << QByteArray("A|Alice|M|a.zip{check}");
    // The upload has 6 bytes but the entry lists 7. check fails with both numbers, and rehash
    // writes the true figures.
    QTest::newRow("size differs") << QByteArray("A|Alice|M|a.zip|7|{sha}") << file << 1
                                  << QByteArray("uploads/alice/a.zip has 6 bytes, listed 7")
                                  << QByteArray("A|Alice|M|a.zip{check}");
    // A wrong SHA-256 is reported by its first digits. Rehash mends it and keeps the fields after
    // it.
    QTest::newRow("hash differs, later fields kept")
        << QByteArray("A|Alice|M|a.zip|6|" + QByteArray(64, '0') + "|x|y") << file << 1
        << QByteArray("has the SHA-256 {sha}, listed 0000")
        << QByteArray("A|Alice|M|a.zip{check}|x|y");
    // With no upload, check fails and rehash leaves the entry as it was.
    QTest::newRow("upload missing")
        << QByteArray("A|Alice|M|a.zip|6|{sha}") << none << 1
        << QByteArray("missing uploads/alice/a.zip") << QByteArray("A|Alice|M|a.zip|6|{sha}");
    QTest::newRow("upload missing, no fields")
        << QByteArray("A|Alice|M|a.zip") << none << 1 << QByteArray("missing")
        << QByteArray("A|Alice|M|a.zip");
    // An author of ".." cannot name an upload folder, so the entry is reported and left alone.
    QTest::newRow("names no upload can have")
        << QByteArray("A|..|M|a.zip") << file << 1 << QByteArray("no upload can have its names")
        << QByteArray("A|..|M|a.zip");
}

void TestServerModeration::checkAndRehash()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, upload);
    QFETCH(int, checkExit);
    QFETCH(QByteArray, checkSays);
    QFETCH(QByteArray, rehashed);
    const QByteArray file = "PK aaa";
    // Takes its text by value and returns it with {check} and {sha} filled in from the 6-byte
    // file.
    const auto fill = [&](QByteArray text) {
        return text.replace("{check}", listedCheck(file))
            .replace("{sha}", QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
    };
    if (!upload.isNull())
        m_server->writeFile("uploads/alice/a.zip", upload);
    m_server->writeFile("xbox2mods2.txt", fill(entry));

    QByteArray out;
    // halo2 is the list stored in xbox2mods2.txt.
    QCOMPARE(m_server->command({"check", "--list", "halo2"}, &out), checkExit);
    QVERIFY2(out.contains(fill(checkSays)), out.constData());
    QCOMPARE(m_server->command({"rehash", "--list", "halo2"}, &out), 0);
    QCOMPARE(m_server->readFile("xbox2mods2.txt"), fill(rehashed));
    // Rehash names the entries it changed, and no other.
    const bool changed = fill(entry) != fill(rehashed);
    // Rehash prints a "measured again in" line only for an entry it changed, followed by the entry
    // as rewritten.
    QCOMPARE(out.count("measured again in "), changed ? 1 : 0);
    if (changed)
        QVERIFY2(out.contains(": " + fill(rehashed) + "\n"), out.constData());
    // The count summary is expected only when the upload exists.
    if (!upload.isNull())
        QVERIFY2(out.contains(changed ? "measured, 1 changed" : "measured, 0 changed"),
                 out.constData());
    // Rehash writes the list through a temporary file and must leave none behind.
    QVERIFY(leftovers(*m_server).isEmpty());
    // What rehash could mend, it did; a missing upload stays a problem.
    QCOMPARE(m_server->command({"check", "--list", "halo2"}, &out),
             rehashed.contains("{check}") ? 0 : 1);
    // The other lists were left alone.
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
}

// Every act is recorded with who ran it: the invoking person (under sudo, the user sudo names),
// whatever --moderator says; audit lists them, oldest first.
void TestServerModeration::auditRecordsEveryAct()
{
    // The first of three forms: a submission ticking pc and xbox, then a second submission and a
    // report. The decisions check below uses this order.
    const qint64 approved =
        submit("modname=Snowy&modlink=http:%2F%2Fe.org%2Fs.zip&modmaker=Mod+Squad"
               "&pc=True&xbox=True&map=Wizard&action=getlisted");
    const qint64 rejected = submit("modname=Spam&modlink=x&modmaker=S&pc=True&action=getlisted");
    const qint64 report = submit("action=badmod&version=2.1211&mod=Mod+A");
    QVERIFY(approved > 0 && rejected > 0 && report > 0);
    // The upload is laid by hand at the lowercase path that approval with --as finds.
    m_server->writeFile("uploads/mod squad/snowy.zip", "PK\x03\x04 snowy");
    // Another entry of the same upload, which each measuring gives its figures.
    m_server->writeFile("xbox2mods2.txt", "Old|Mod Squad|Wizard|snowy.zip");
    // Every command in this test runs as this moderator.
    const ActingModerator alice("alice");
    QByteArray out;
    // Another name is refused before anything is done.
    QCOMPARE(
        m_server->command({"reject", QString::number(rejected), "--moderator", "mallory"}, &out),
        2);
    // A --moderator naming someone else exits with 2. The message names both the given name and
    // the real one, and the submission stays pending.
    QVERIFY2(out.contains("--moderator \"mallory\"") && out.contains(", alice;"), out.constData());
    QCOMPARE(storedForms(m_server->database()).at(1).state, QByteArray("pending"));

    // Eight commands, but the second ban changes nothing and leaves no record, so seven records
    // are expected.
    const QList<QStringList> acts{
        {"approve", QString::number(approved), "--as", "snowy.zip", "--moderator", "alice"},
        {"reject", QString::number(rejected), "--reason", "spam"},
        {"resolve", QString::number(report), "--note", "fixed"},
        {"delist", "--list", "xbox", "--file", "snowy.zip"},
        {"ban", "192.0.2.9"},
        {"ban", "192.0.2.9"}, // already banned: nothing done, nothing recorded
        {"unban", "192.0.2.9"},
        {"rehash"}, // after the upload was replaced by hand
    };
    // Just before rehash the upload's bytes are replaced, so rehash has entries to measure again.
    for (const QStringList &act : acts) {
        if (act.first() == "rehash")
            m_server->writeFile("uploads/mod squad/snowy.zip", "PK\x03\x04 snowier");
        // Each act must succeed; on failure its output is printed.
        QVERIFY2(m_server->command(act, &out) == 0, out.constData());
    }

    QCOMPARE(m_server->command({"audit", "--json"}, &out), 0);
    const QJsonArray recorded = QJsonDocument::fromJson(out).array();
    // act, record (0: none), subject, detail
    const QList<std::tuple<QString, qint64, QString, QString>> expected{
        {"approve", approved, "Snowy|Mod Squad|Wizard|snowy.zip",
         "listed in pcmods2.txt, xboxmods2.txt"},
        {"reject", rejected, "", "spam"},
        {"resolve", report, "", "fixed"},
        {"delist", approved,
         "Snowy|Mod Squad|Wizard|snowy.zip" + QString(listedCheck("PK\x03\x04 snowy")),
         "xboxmods2.txt"},
        {"ban", 0, "192.0.2.9", "bannedips.txt"},
        {"unban", 0, "192.0.2.9", "bannedips.txt"},
        {"rehash", 0, "", "pcmods2.txt,xbox2mods2.txt"},
    };
    // The expected list: approve names the lists it wrote (pc and xbox, from the form's ticks).
    // Delist refers back to the approved submission, and its subject carries the check fields of
    // the original upload. Rehash names the two lists that still hold the snowy entry after the
    // xbox delisting.
    QCOMPARE(recorded.size(), expected.size());
    QString previous;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QJsonObject act = recorded.at(i).toObject();
        const auto &[name, record, subject, detail] = expected.at(i);
        QCOMPARE(act["act"].toString(), name);
        QCOMPARE(act["moderator"].toString(), QString("alice"));
        // Acts without a form have a null record, compared here as 0.
        QCOMPARE(act["record"].isNull() ? 0 : act["record"].toInteger(), record);
        QCOMPARE(act["subject"].toString(), subject);
        QCOMPARE(act["detail"].toString(), detail);
        // Records come oldest first. The string comparison orders times because they share one
        // format; the empty starting value passes the first record.
        QVERIFY(act["at"].toString() >= previous && act["at"].toString().endsWith('Z'));
        previous = act["at"].toString();
    }
    // The decisions name the same person.
    QCOMPARE(storedForms(m_server->database()).size(), 3);
    // The approved submission is first among the forms, and its decision names the same moderator
    // as the audit.
    QCOMPARE(m_server->command({"pending", "--all", "--json"}, &out), 0);
    QCOMPARE(QJsonDocument::fromJson(out).array().at(0).toObject()["moderator"].toString(),
             QString("alice"));
    // The listing for people, one line an act.
    QCOMPARE(m_server->command({"audit"}, &out), 0);
    // The plain listing has one line per act, seven lines.
    QCOMPARE(out.count('\n'), expected.size());
    // A delisting line shows the moderator, the act, the record id and the subject with its
    // fields.
    QVERIFY2(out.contains("  alice  delist #" + QByteArray::number(approved) +
                          "  Snowy|Mod Squad|Wizard|snowy.zip|"),
             out.constData());
}

// An act whose record cannot be written is undone: no list changes and no decision stands
// without its record.
void TestServerModeration::actsWithoutTheirRecordAreUndone()
{
    // A submission and its upload are ready, so approval would succeed but for the audit.
    const qint64 id = submit("modname=Snowy&modlink=x&modmaker=Mod+Squad&pc=True&map=W"
                             "&action=getlisted");
    QVERIFY(id > 0);
    m_server->writeFile("uploads/mod squad/snowy.zip", "PK\x03\x04 snowy");
    // A trigger makes every insert into the audit table fail with the same message, in Postgres or
    // SQLite syntax.
    QVERIFY(m_server->sql(ServerFixture::usesPostgres()
                              ? "CREATE FUNCTION refuse_acts() RETURNS trigger LANGUAGE plpgsql AS "
                                "$$BEGIN RAISE EXCEPTION 'the audit takes nothing'; END$$;"
                                "CREATE TRIGGER refuse BEFORE INSERT ON audit FOR EACH ROW "
                                "EXECUTE FUNCTION refuse_acts();"
                              : "CREATE TRIGGER refuse BEFORE INSERT ON audit "
                                "BEGIN SELECT RAISE(FAIL, 'the audit takes nothing'); END;"));
    QByteArray out;
    // The ban fails with exit 1 and the database's message. The ban list must not gain the
    // address.
    QCOMPARE(m_server->command({"ban", "192.0.2.9"}, &out), 1);
    QVERIFY2(out.contains("the audit takes nothing"), out.constData());
    QVERIFY(!m_server->readFile("bannedips.txt").contains("192.0.2.9"));
    // Delisting fails the same way and pcmods2.txt keeps its bytes, trailing newline included.
    QCOMPARE(m_server->command({"delist", "--list", "pc", "--file", "modb.zip"}, &out), 1);
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    // The approval is undone too: the list is unchanged and the submission stays pending.
    QCOMPARE(m_server->command({"approve", QString::number(id), "--as", "snowy.zip"}, &out), 1);
    QCOMPARE(m_server->readFile("pcmods2.txt"), m_pcList + "\n");
    QCOMPARE(storedForms(m_server->database()).last().state, QByteArray("pending"));
    // Undoing the list writes must leave no temporary file in the catalogue.
    QVERIFY(leftovers(*m_server).isEmpty());
}

// Runs the tests with a QCoreApplication and no GUI. The event loop is still available for
// QProcess and the QTRY_ waits.
QTEST_GUILESS_MAIN(TestServerModeration)
#include "tst_server_moderation.moc"
