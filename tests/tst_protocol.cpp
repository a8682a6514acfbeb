// The protocol shared by the client and the service: UTF-8, the lower case of upload
// addresses, the form codec, the upload targets and the mod entry's file check.
#include "protocol/form.h"
#include "protocol/modentry.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "protocol/uploads.h"

#include <QTest>

using namespace tarnvale::protocol;

namespace {
// The protocol functions take std::string. These helpers copy all the bytes in either direction,
// embedded NULs included, so byte-level rows survive the conversion.
std::string bytes(const QByteArray &a)
{
    return a.toStdString();
}
QByteArray qbytes(const std::string &s)
{
    return QByteArray::fromStdString(s);
}
} // namespace

// Checks the protocol code without any widgets, on byte strings and UTF-16 views.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void wireNames();
    void fieldCutting_data();
    void fieldCutting();
    void utf8_data();
    void utf8();
    void lowerUpload_data();
    void lowerUpload();
    void lowerCaseNeverMakesAPathCharacter();
    void neverApplied_data();
    void neverApplied();
    void formRoundTrip_data();
    void formRoundTrip();
    void formDecoding_data();
    void formDecoding();
    void uploadTarget_data();
    void uploadTarget();
    void malformedSegment();
    void fileCheckRead_data();
    void fileCheckRead();
    void entryWritten_data();
    void entryWritten();
    void uncheckableCheckNotWritten();
};

// The names the service is found by; a change here breaks every catalogue already served.
void TestProtocol::wireNames()
{
    // The version string and paths are compared as exact text.
    QCOMPARE(QByteArray(version), QByteArray("2.1211"));
    // Each file name comes out under "/tarnvale/".
    QCOMPARE(path(trialList.file), "/tarnvale/trialmods2.txt");
    QCOMPARE(path(pcList.file), "/tarnvale/pcmods2.txt");
    QCOMPARE(path(xboxList.file), "/tarnvale/xboxmods2.txt");
    QCOMPARE(path(halo2List.file), "/tarnvale/xbox2mods2.txt");
    QCOMPARE(path(utilitiesFile), "/tarnvale/utilities.txt");
    QCOMPARE(path(bannedFile), "/tarnvale/bannedips.txt");
    QCOMPARE(path(mapsFile), "/tarnvale/maps.txt");
    QCOMPARE(path(requestScriptFile), "/tarnvale/request.php");
    QCOMPARE(bugReportPath(), "/tarnvale/request.php?action=bugreport&version=html");
    QCOMPARE(uploadsPath(), "/tarnvale/uploads/");
    // The list is found by its exact name, and the answer is the address of the list object
    // itself.
    QCOMPARE(findModList("halo2"), &halo2List);
    // The lookup is case-sensitive: a name that differs only in case finds nothing.
    QCOMPARE(findModList("Halo2"), nullptr);
}

void TestProtocol::fieldCutting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("pieces");
    // Fields count from 1, so 3 picks "Map". The number of pieces is one more than the number of
    // separators.
    QTest::newRow("middle") << "Mod|Author|Map|f.zip" << 3 << "Map" << 4;
    QTest::newRow("last") << "Mod|Author|Map|f.zip" << 4 << "f.zip" << 4;
    // Asking past the last field, or for field 0, gives an empty view, not an error.
    QTest::newRow("beyond the last") << "Mod|Author" << 3 << "" << 2;
    QTest::newRow("zero counts from one") << "Mod|Author" << 0 << "" << 2;
    // "||x|" splits into "", "", "x" and "", four pieces with the third being x.
    QTest::newRow("empty pieces kept") << "||x|" << 3 << "x" << 4;
    QTest::newRow("nothing trimmed") << " a | b " << 2 << " b " << 2;
    QTest::newRow("no separator") << "whole" << 1 << "whole" << 1;
    // Empty text is still one empty piece.
    QTest::newRow("empty text") << "" << 1 << "" << 1;
    // In UTF-8 a "|" byte never occurs inside a multi-byte character, and in UTF-16 the emoji is a
    // surrogate pair; both splits still give three pieces.
    QTest::newRow("non-ASCII") << QStringLiteral("\u00c9|\u20ac|\U0001F600") << 2
                               << QStringLiteral("\u20ac") << 3;
}

// One rule for the service's bytes and the client's decoded texts.
void TestProtocol::fieldCutting()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, field);
    QFETCH(int, pieces);
    // QString::toStdString gives UTF-8, so the same row checks the byte form.
    const std::string utf8 = text.toStdString();
    QCOMPARE(QString::fromStdString(std::string(nthField(utf8, '|', n))), field);
    QCOMPARE(tarnvale::protocol::pieces(utf8, '|').size(), size_t(pieces));
    // A view straight over the QString's UTF-16 buffer, valid while text lives; nthField returns a
    // view into it.
    const std::u16string_view utf16(QStringView(text).utf16(), size_t(text.size()));
    const std::u16string_view piece = nthField(utf16, u'|', n);
    QCOMPARE(QStringView(piece.data(), qsizetype(piece.size())).toString(), field);
    QCOMPARE(tarnvale::protocol::pieces(utf16, u'|').size(), size_t(pieces));
}

void TestProtocol::utf8_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ASCII") << QByteArray("Mod A.zip") << true;
    QTest::newRow("two bytes") << QByteArray("\xC3\xA9") << true;
    QTest::newRow("three bytes") << QByteArray("\xE2\x82\xAC") << true;
    QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << true;
    QTest::newRow("largest code point") << QByteArray("\xF4\x8F\xBF\xBF") << true;
    // Overlong forms, surrogates, code points above U+10FFFF and NUL are all refused, even where a
    // lenient decoder would take them.
    QTest::newRow("overlong dot") << QByteArray("\xC0\xAE") << false;
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong NUL") << QByteArray("\xC0\x80") << false;
    QTest::newRow("overlong slash, three bytes") << QByteArray("\xE0\x80\xAF") << false;
    QTest::newRow("overlong, four bytes") << QByteArray("\xF0\x80\x80\xAF") << false;
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80") << false;
    QTest::newRow("stray continuation") << QByteArray("a\x80") << false;
    QTest::newRow("cut short") << QByteArray("\xE2\x82") << false;
    // The literal is split after "\xC9" because a hex escape would otherwise swallow the following
    // "c".
    QTest::newRow("Latin-1") << QByteArray("\xC9"
                                           "cole")
                             << false;
}

void TestProtocol::utf8()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(isValidUtf8(bytes(text)), valid);
    if (valid) {
        // A valid text decodes and encodes back to the same bytes.
        std::string again;
        // decodeUtf8 reports how many bytes it consumed and the code point it read. Requiring a
        // length above zero guarantees that i moves forward each pass.
        for (std::size_t i = 0; i < size_t(text.size());) {
            char32_t cp = 0;
            const std::size_t length = decodeUtf8(bytes(text), i, cp);
            QVERIFY(length > 0);
            // appendUtf8 re-encodes each code point, so the rebuilt bytes must equal the input.
            appendUtf8(again, cp);
            i += length;
        }
        QCOMPARE(qbytes(again), text);
    }
}

void TestProtocol::lowerUpload_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("lower");
    QTest::newRow("ASCII") << QByteArray("ModA.ZIP") << QByteArray("moda.zip");
    QTest::newRow("E acute") << QByteArray("\xC3\x89"
                                           "cole")
                             << QByteArray("\xC3\xA9"
                                           "cole");
    // One code point in, one out: not the dotted i of the full mapping.
    QTest::newRow("I with dot") << QByteArray("\xC4\xB0") << QByteArray("i");
    QTest::newRow("capital sharp s") << QByteArray("\xE1\xBA\x9E") << QByteArray("\xC3\x9F");
    QTest::newRow("sigma, never final")
        << QByteArray("\xCE\xA3\xCE\xA3") << QByteArray("\xCF\x83\xCF\x83");
    QTest::newRow("Kelvin sign") << QByteArray("\xE2\x84\xAA") << QByteArray("k");
    // Bytes that are not valid UTF-8 pass through unchanged, while the ASCII letters around them
    // are still lowered.
    QTest::newRow("Latin-1 byte kept") << QByteArray("\xC9"
                                                     "COLE")
                                       << QByteArray("\xC9"
                                                     "cole");
    QTest::newRow("overlong kept as bytes")
        << QByteArray("\xC0\xAE\xC0\xAF") << QByteArray("\xC0\xAE\xC0\xAF");
    // A NUL is kept in lowerUpload even though isValidUtf8 refuses it.
    QTest::newRow("NUL kept") << QByteArray("A\0B", 3) << QByteArray("a\0b", 3);
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestProtocol::lowerUpload()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, lower);
    QCOMPARE(qbytes(tarnvale::protocol::lowerUpload(bytes(name))), lower);
}

// A name the service accepted as one folder or file can only become another one.
void TestProtocol::lowerCaseNeverMakesAPathCharacter()
{
    // Tries every non-ASCII code point, surrogates included, about 1.1 million calls. A result
    // below 0x80 must be an a–z letter, so lowering can never produce a separator, a dot, a
    // percent sign or a control character.
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        const char32_t lower = lowerCodePoint(cp);
        // The failure message gives both code points in hex, padded to four digits.
        if (lower < 0x80 && !(lower >= 'a' && lower <= 'z'))
            QFAIL(qPrintable(QStringLiteral("U+%1 lowers to U+%2")
                                 .arg(uint(cp), 4, 16, QChar(u'0'))
                                 .arg(uint(lower), 4, 16, QChar(u'0'))));
    }
}

void TestProtocol::neverApplied_data()
{
    QTest::addColumn<uint>("cp");
    QTest::addColumn<bool>("neverApplied");
    // Each range at both ends and its first neighbour outside.
    const struct {
        const char *name;
        char32_t cp;
        bool never;
    } rows[] = {
        {"NUL", 0x00, true},
        {"tab", 0x09, true},
        {"line feed", 0x0A, true},
        {"ESC", 0x1B, true},
        {"unit separator", 0x1F, true},
        {"space", 0x20, false},
        {"tilde", 0x7E, false},
        {"DEL", 0x7F, true},
        {"first C1", 0x80, true},
        {"NEL", 0x85, true},
        {"CSI", 0x9B, true},
        {"last C1", 0x9F, true},
        {"no-break space", 0xA0, false},
        {"e acute", 0xE9, false},
        {"Arabic semicolon", 0x061B, false},
        {"Arabic letter mark", 0x061C, true},
        {"zero width joiner", 0x200D, false},
        {"left-to-right mark", 0x200E, true},
        {"right-to-left mark", 0x200F, true},
        {"hyphen", 0x2010, false},
        {"hyphenation point", 0x2027, false},
        {"line separator", 0x2028, true},
        {"paragraph separator", 0x2029, true},
        {"left-to-right embedding", 0x202A, true},
        {"right-to-left override", 0x202E, true},
        {"narrow no-break space", 0x202F, false},
        {"invisible plus", 0x2064, false},
        {"left-to-right isolate", 0x2066, true},
        {"pop directional isolate", 0x2069, true},
        {"inhibit symmetric swapping", 0x206A, false},
        {"Hebrew alef", 0x05D0, false},
        {"emoji", 0x1F600, false},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << uint(row.cp) << row.never;
}

void TestProtocol::neverApplied()
{
    QFETCH(uint, cp);
    QFETCH(bool, neverApplied);
    QCOMPARE(isNeverApplied(char32_t(cp)), neverApplied);
}

void TestProtocol::formRoundTrip_data()
{
    QTest::addColumn<QByteArray>("value");
    // Every byte here has a special meaning in forms, paths or escapes, and each must come back
    // unchanged.
    QTest::newRow("escape set") << QByteArray("%&=,/\\][{}`~-_()*^$#!+\r\n");
    QTest::newRow("spaces and plus") << QByteArray(" a + b ");
    // Literal percent sequences must themselves be escaped, so "%41" is not read back as "A".
    QTest::newRow("looks escaped") << QByteArray("%41%zz%");
    // The lone 0xC9 byte is not valid UTF-8; the form codec is byte-transparent.
    QTest::newRow("non-ASCII") << QByteArray("Caf\xC3\xA9 \xC9");
    QTest::newRow("empty") << QByteArray();
}

// What the client encodes, the service reads back byte for byte.
void TestProtocol::formRoundTrip()
{
    QFETCH(QByteArray, value);
    // The odd value serves as a field name as well as a value, and the read form must keep the two
    // pairs in order.
    const Form sent{{"action", "getlisted"}, {bytes(value), bytes(value)}};
    const Form read = decodeForm(encodeForm(sent));
    QCOMPARE(read.size(), size_t(2));
    QCOMPARE(qbytes(read[1].first), value);
    QCOMPARE(qbytes(read[1].second), value);
    QCOMPARE(qbytes(*findField(read, "action")), QByteArray("getlisted"));
}

void TestProtocol::formDecoding_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArrayList>("fields"); // name, value, name, value, ...
    // An unescaped "+" becomes a space, while %2B and %26 give a literal "+" and "&".
    QTest::newRow("plus and ampersand encoded")
        << QByteArray("a+b=x%2By%26z") << QByteArrayList{"a b", "x+y&z"};
    QTest::newRow("lower-case hex") << QByteArray("m=%c3%a9") << QByteArrayList{"m", "\xC3\xA9"};
    // A "%" without two hex digits after it is kept as it stands instead of failing the decode;
    // decodeSegment refuses the same input.
    QTest::newRow("percent without digits")
        << QByteArray("m=100%&n=%4") << QByteArrayList{"m", "100%", "n", "%4"};
    QTest::newRow("no equals sign") << QByteArray("flag") << QByteArrayList{"flag", ""};
    QTest::newRow("first equals sign splits") << QByteArray("a=b=c") << QByteArrayList{"a", "b=c"};
    // Empty pairs, including one after a trailing "&", produce no field.
    QTest::newRow("empty pairs skipped") << QByteArray("&&a=1&") << QByteArrayList{"a", "1"};
    QTest::newRow("decoded NUL kept")
        << QByteArray("a=%00") << QByteArrayList{"a", QByteArray("\0", 1)};
}

void TestProtocol::formDecoding()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArrayList, fields);
    QByteArrayList got;
    for (const auto &[name, value] : decodeForm(bytes(body)))
        got << qbytes(name) << qbytes(value);
    QCOMPARE(got, fields);
}

void TestProtocol::uploadTarget_data()
{
    QTest::addColumn<QByteArray>("author");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("target");
    // The target is uploadsPath(), the lowered author, "/", and the lowered file name, each
    // percent-escaped with upper-case hex.
    QTest::newRow("ASCII") << QByteArray("Alice") << QByteArray("ModA.ZIP")
                           << QByteArray("/tarnvale/uploads/alice/moda.zip");
    QTest::newRow("spaces") << QByteArray("Mod Squad") << QByteArray("Snowy Gulch.zip")
                            << QByteArray("/tarnvale/uploads/mod%20squad/snowy%20gulch.zip");
    QTest::newRow("query and fragment") << QByteArray("Who?") << QByteArray("#1.zip")
                                        << QByteArray("/tarnvale/uploads/who%3F/%231.zip");
    QTest::newRow("escape-like") << QByteArray("a") << QByteArray("%41.zip")
                                 << QByteArray("/tarnvale/uploads/a/%2541.zip");
    // An author's "/" is escaped as %2F, so the author always stays one path segment.
    QTest::newRow("slash stays in its segment")
        << QByteArray("a/b") << QByteArray("c") << QByteArray("/tarnvale/uploads/a%2Fb/c");
    // The İ in the author's name lowers to plain i before escaping, giving "iz".
    QTest::newRow("UTF-8") << QByteArray("\xC4\xB0z") << QByteArray("\xC3\x89.zip")
                           << QByteArray("/tarnvale/uploads/iz/%C3%A9.zip");
    QTest::newRow("Latin-1") << QByteArray("\xC9"
                                           "cole")
                             << QByteArray("f.zip")
                             << QByteArray("/tarnvale/uploads/%C9cole/f.zip");
    QTest::newRow("control bytes") << QByteArray("a\r\nb") << QByteArray("\x7F")
                                   << QByteArray("/tarnvale/uploads/a%0D%0Ab/%7F");
    // Empty names still produce both separators.
    QTest::newRow("empty names") << QByteArray() << QByteArray()
                                 << QByteArray("/tarnvale/uploads//");
}

void TestProtocol::uploadTarget()
{
    QFETCH(QByteArray, author);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, target);
    const std::string built = tarnvale::protocol::uploadTarget(bytes(author), bytes(file));
    QCOMPARE(qbytes(built), target);
    // The service gets the lower-cased names back from the segments.
    const std::string rest = built.substr(uploadsPath().size());
    const std::size_t slash = rest.find('/');
    QCOMPARE(qbytes(*decodeSegment(rest.substr(0, slash))),
             qbytes(tarnvale::protocol::lowerUpload(bytes(author))));
    QCOMPARE(qbytes(*decodeSegment(rest.substr(slash + 1))),
             qbytes(tarnvale::protocol::lowerUpload(bytes(file))));
}

void TestProtocol::malformedSegment()
{
    // Unlike form decoding, a segment with a truncated or non-hex escape yields no value at all.
    QVERIFY(!decodeSegment("a%4"));
    QVERIFY(!decodeSegment("%zz"));
    QVERIFY(!decodeSegment("%"));
    // Hex digits are accepted in either case, and escaped dots decode to ".." like any other
    // bytes.
    QCOMPARE(*decodeSegment("%2e%2E"), std::string(".."));
}

namespace {
// Sixty-four lower-case hex digits, the only form of hash the rows accept.
const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const QByteArray qdigest = QByteArray::fromStdString(digest);
} // namespace

void TestProtocol::fileCheckRead_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<qint64>("size"); // -1: no check
    // The size is the fifth field and the hash the sixth; the first four are not examined for the
    // check.
    QTest::newRow("size and hash") << "A|B|C|a.zip|4|" + qdigest << qint64(4);
    QTest::newRow("empty file") << "A|B|C|a.zip|0|" + qdigest << qint64(0);
    // The largest size accepted is 2^63 - 1, and anything above it drops the check.
    QTest::newRow("largest size") << "A|B|C|a.zip|9223372036854775807|" + qdigest
                                  << qint64(9223372036854775807);
    QTest::newRow("later fields ignored") << "A|B|C|a.zip|4|" + qdigest + "|x|y" << qint64(4);
    QTest::newRow("four fields") << QByteArray("A|B|C|a.zip") << qint64(-1);
    QTest::newRow("no fields at all") << QByteArray() << qint64(-1);
    QTest::newRow("size only") << QByteArray("A|B|C|a.zip|4") << qint64(-1);
    QTest::newRow("size, empty hash") << QByteArray("A|B|C|a.zip|4|") << qint64(-1);
    QTest::newRow("hash only") << "A|B|C|a.zip||" + qdigest << qint64(-1);
    QTest::newRow("fields out of place") << "A|B|C|4|" + qdigest << qint64(-1);
    // The size must be bare decimal digits with no sign, space, exponent or leading zero; a lone
    // "0" is allowed.
    QTest::newRow("size with sign") << "A|B|C|a.zip|+4|" + qdigest << qint64(-1);
    QTest::newRow("negative size") << "A|B|C|a.zip|-4|" + qdigest << qint64(-1);
    QTest::newRow("leading zero") << "A|B|C|a.zip|04|" + qdigest << qint64(-1);
    QTest::newRow("space") << "A|B|C|a.zip| 4|" + qdigest << qint64(-1);
    QTest::newRow("exponent") << "A|B|C|a.zip|4e3|" + qdigest << qint64(-1);
    QTest::newRow("size beyond 2^63 - 1")
        << "A|B|C|a.zip|9223372036854775808|" + qdigest << qint64(-1);
    QTest::newRow("size beyond 2^64")
        << "A|B|C|a.zip|99999999999999999999|" + qdigest << qint64(-1);
    QTest::newRow("upper-case hash") << "A|B|C|a.zip|4|" + qdigest.toUpper() << qint64(-1);
    QTest::newRow("63 digits") << "A|B|C|a.zip|4|" + qdigest.chopped(1) << qint64(-1);
    QTest::newRow("65 digits") << "A|B|C|a.zip|4|" + qdigest + "0" << qint64(-1);
    QTest::newRow("not hex") << "A|B|C|a.zip|4|g" + qdigest.mid(1) << qint64(-1);
    // A trailing line break spoils the hash, so entries have to be read without their line
    // endings.
    QTest::newRow("line break after hash") << "A|B|C|a.zip|4|" + qdigest + "\r\n" << qint64(-1);
}

// An entry with its two fields in their exact form carries a check; anything else is an entry
// without one, never an error.
void TestProtocol::fileCheckRead()
{
    QFETCH(QByteArray, entry);
    QFETCH(qint64, size);
    // A missing or malformed check gives an empty optional; the table marks that case with -1.
    const std::optional<FileCheck> check = readFileCheck(bytes(entry));
    QCOMPARE(check.has_value(), size >= 0);
    if (check) {
        QCOMPARE(check->size, quint64(size));
        QCOMPARE(check->sha256, digest);
    }
}

void TestProtocol::entryWritten_data()
{
    QTest::addColumn<QByteArray>("given"); // an entry to set the check on; "-": made afresh
    QTest::addColumn<QByteArray>("written");
    // modEntry builds the four fields and appends the size and hash.
    QTest::newRow("made afresh") << QByteArray("-") << "Mod A|Alice|Map|a.zip|12|" + qdigest;
    QTest::newRow("set on four fields")
        << QByteArray("Mod A|Alice|Map|a.zip") << "Mod A|Alice|Map|a.zip|12|" + qdigest;
    // withFileCheck overwrites the fifth and sixth fields when they are present.
    QTest::newRow("replaced") << QByteArray("Mod A|Alice|Map|a.zip|3|abc")
                              << "Mod A|Alice|Map|a.zip|12|" + qdigest;
    // Fields after the hash are kept in place, empty ones included.
    QTest::newRow("later fields kept") << QByteArray("Mod A|Alice|Map|a.zip|3|abc|x||y")
                                       << "Mod A|Alice|Map|a.zip|12|" + qdigest + "|x||y";
    // Missing fields before the size are filled in empty, so the size always lands in the fifth
    // field.
    QTest::newRow("missing fields written empty")
        << QByteArray("Mod A|Alice") << "Mod A|Alice|||12|" + qdigest;
    QTest::newRow("empty fields kept") << QByteArray("|||") << "||||12|" + qdigest;
}

void TestProtocol::entryWritten()
{
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, written);
    const FileCheck check{12, digest};
    const std::string entry = given == "-" ? modEntry("Mod A", "Alice", "Map", "a.zip", check)
                                           : withFileCheck(bytes(given), check);
    QCOMPARE(qbytes(entry), written);
    // Whatever was written reads back as exactly the same check.
    QCOMPARE(readFileCheck(entry), std::optional<FileCheck>(check));
    // Without a check, modEntry writes only the four fields.
    QCOMPARE(qbytes(modEntry("Mod A", "Alice", "Map", "a.zip")), "Mod A|Alice|Map|a.zip");
    const unsigned char raw[] = {0x00, 0x9f, 0xff, 0x10};
    // Two lower-case hex digits per byte, with leading zeros kept.
    QCOMPARE(lowerHex(raw, sizeof raw), std::string("009fff10"));
}

// A check that no client would read back is refused rather than written.
void TestProtocol::uncheckableCheckNotWritten()
{
    // A hash that is not 64 lower-case hex digits, or a size above maxFileSize, throws
    // std::invalid_argument instead of writing an entry.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             modEntry("A", "B", "C", "d", FileCheck{1, "ABC"}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             withFileCheck("A|B|C|d", FileCheck{1, bytes(qdigest.toUpper())}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             modEntry("A", "B", "C", "d", FileCheck{maxFileSize + 1, digest}));
}

// QTEST_APPLESS_MAIN runs the tests without making a QApplication, since nothing in this file
// needs widgets.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
