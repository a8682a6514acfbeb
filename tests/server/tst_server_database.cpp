// The --database value as messages show it: a PostgreSQL URL's password masked wherever the
// URL holds one, everything else as given.
#include "store/store.h"

#include <QTest>

using tarnvale::server::maskPassword;

class TestServerDatabase : public QObject {
    Q_OBJECT
private slots:
    void masksPassword_data();
    void masksPassword();
};

void TestServerDatabase::masksPassword_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("user and password")
        << QByteArray("postgresql://tv:s3cret@db.example.org:5433/tarnvale")
        << QByteArray("postgresql://tv:***@db.example.org:5433/tarnvale");
    QTest::newRow("older scheme, no path")
        << QByteArray("postgres://tv:s3cret@db") << QByteArray("postgres://tv:***@db");
    QTest::newRow("password with an encoded @ and a colon")
        << QByteArray("postgresql://tv:a%40b:c@[::1]/x")
        << QByteArray("postgresql://tv:***@[::1]/x");
    QTest::newRow("password as a parameter, name encoded too")
        << QByteArray("postgresql:///tarnvale?host=/run/pg&p%61ssword=s3cret&sslmode=require")
        << QByteArray("postgresql:///tarnvale?host=/run/pg&p%61ssword=***&sslmode=require");
    // libpq reads the user part up to the "@", past a "?".
    QTest::newRow("? before the @") << QByteArray("postgresql://u?x=a:s3cret@db/x")
                                    << QByteArray("postgresql://u?x=a:***@db/x");
    // A "?" inside an IPv6 host's brackets does not start the parameters; one in a host name
    // does.
    QTest::newRow("? in brackets") << QByteArray("postgresql://[::1?x]:5432/x?password=b")
                                   << QByteArray("postgresql://[::1?x]:5432/x?password=***");
    // Read by libpq otherwise than meant: all of it hidden, since the password may be anywhere.
    QTest::newRow("@ in a bracketed host")
        << QByteArray("postgresql://[:://u?x=a:b@[::1]:51]:5432/x?password=b")
        << QByteArray("postgresql://***");
    QTest::newRow("/ in the password")
        << QByteArray("postgresql://u:Ab/Cd+Ef9=@host/db") << QByteArray("postgresql://***");
    QTest::newRow("@ in the password")
        << QByteArray("postgresql://u:p@ss@host/db") << QByteArray("postgresql://***");
    QTest::newRow("bad % escape") << QByteArray("postgresql://u:s3cr%zzet@host/db")
                                  << QByteArray("postgresql://***");
    QTest::newRow("several hosts, [ in a name")
        << QByteArray("postgresql://h[,[::1]:1,g/d?password=p")
        << QByteArray("postgresql://h[,[::1]:1,g/d?password=***");
    QTest::newRow("unclosed bracket")
        << QByteArray("postgresql://[::1?password=p") << QByteArray("postgresql://***");
    QTest::newRow("user without password")
        << QByteArray("postgresql://tv@db/x?user=u") << QByteArray("postgresql://tv@db/x?user=u");
    // An @ after the path may end a password that holds a "/".
    QTest::newRow("@ in the database name")
        << QByteArray("postgresql://db/a:b@c") << QByteArray("postgresql://***");
    QTest::newRow("SQLite file") << QByteArray("/srv/db:pw@x.sqlite")
                                 << QByteArray("/srv/db:pw@x.sqlite");
}

void TestServerDatabase::masksPassword()
{
    QFETCH(QByteArray, database);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(maskPassword(database.toStdString())), shown);
}

QTEST_GUILESS_MAIN(TestServerDatabase)
#include "tst_server_database.moc"
