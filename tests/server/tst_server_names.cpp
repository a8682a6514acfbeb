// Opening beneath the catalogue folder, in both ways the service has: nothing that leads out
// of the folder opens, whichever component would lead there.
#include "base/files.h"
#include "folder/catalogue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

using namespace tarnvale::server;

class TestServerNames : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void opensOnlyBeneath_data();
    void opensOnlyBeneath();
    void writesOnlyBeneath();

private:
    // Holds secret.txt, the target that the symlinks made in initTestCase point to; it sits
    // outside the folder the service opens beneath.
    QTemporaryDir m_outside;
    // The catalogue root handed to Folder; every relative path in the rows is resolved beneath it.
    QTemporaryDir m_dir;
};

void TestServerNames::initTestCase()
{
    QVERIFY(QDir(m_dir.path()).mkpath("tarnvale/uploads/maker"));
    QFile inside(m_dir.filePath("tarnvale/uploads/maker/mod.zip"));
    // The inside file holds 6 bytes and the outside one 7, so a read of exactly 6 bytes reading
    // "inside" tells which file was opened.
    QVERIFY(inside.open(QIODevice::WriteOnly) && inside.write("inside") == 6);
    QFile secret(m_outside.filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("outside") == 7);
    QVERIFY(QFile::link(m_outside.path(), m_dir.filePath("tarnvale/uploads/away")));
    QVERIFY(QFile::link(m_outside.filePath("secret.txt"), m_dir.filePath("tarnvale/list.txt")));
    // The target "maker" is relative and resolves inside the root, yet the row that goes through
    // it expects a refusal: a symlink component is refused even when it stays inside.
    QVERIFY(QFile::link("maker", m_dir.filePath("tarnvale/uploads/alias"))); // inside, still a link
}

void TestServerNames::opensOnlyBeneath_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QByteArray>("relative");
    QTest::addColumn<bool>("opens");
    // Every case is added twice, once for openat2 and once for the component-by-component walk, so
    // both ways must agree.
    for (const bool fallback : {false, true}) {
        const char *way = fallback ? "by components: " : "openat2: ";
        auto row = [&](const char *name, const QByteArray &relative, bool opens) {
            QTest::newRow((QByteArray(way) + name).constData()) << fallback << relative << opens;
        };
        row("plain", "tarnvale/uploads/maker/mod.zip", true);
        // A ".." component is refused even when the path comes back inside.
        row("up and back", "tarnvale/uploads/../uploads/maker/mod.zip", false);
        row("up and out", "tarnvale/../../secret.txt", false);
        row("absolute", QFile::encodeName(m_outside.filePath("secret.txt")), false);
        row("dot", "tarnvale/./uploads/maker/mod.zip", false);
        row("empty component", "tarnvale//uploads/maker/mod.zip", false);
        row("folder symlink out", "tarnvale/uploads/away/secret.txt", false);
        row("file symlink out", "tarnvale/list.txt", false);
        row("symlink inside", "tarnvale/uploads/alias/mod.zip", false);
        row("empty", "", false);
    }
}

void TestServerNames::opensOnlyBeneath()
{
    QFETCH(bool, fallback);
    QFETCH(QByteArray, relative);
    QFETCH(bool, opens);
    const Folder root(QFile::encodeName(m_dir.path()).toStdString());
    const std::string path = relative.toStdString();
    const Fd fd = fallback ? openWithinByComponents(root.fd(), path, O_RDONLY)
                           : openWithin(root.fd(), path, O_RDONLY);
    // Anything that opens must be the inside file; buf is zeroed and larger than 6, so
    // QByteArray(buf) stops at the first zero.
    if (fd) {
        char buf[16] = {};
        QCOMPARE(::read(fd.get(), buf, sizeof buf), ssize_t(6));
        QCOMPARE(QByteArray(buf), QByteArray("inside"));
    }
    QCOMPARE(fd.valid(), opens);
}

void TestServerNames::writesOnlyBeneath()
{
    const Folder root(QFile::encodeName(m_dir.path()).toStdString());
    // A plain path beneath the root succeeds and leaves the full content.
    writeFileAtomicWithin(root.fd(), "tarnvale/new.txt", "new");
    QFile written(m_dir.filePath("tarnvale/new.txt"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("new"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             writeFileAtomicWithin(root.fd(), "tarnvale/uploads/away/x.txt", "x"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             makeDirectoriesWithin(root.fd(), "tarnvale/uploads/away/deeper"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readFileWithin(root.fd(), "tarnvale/list.txt"));
    // The outside folder still holds only secret.txt, so no temporary file or folder was left
    // there by the refused writes.
    QCOMPARE(QDir(m_outside.path()).entryList(QDir::Files), QStringList{"secret.txt"});
}

QTEST_GUILESS_MAIN(TestServerNames)
#include "tst_server_names.moc"
