// The download window's file-name check on any name: a name it accepts names a file directly
// inside the download folder, never the folder itself, its parent or anything deeper, and holds
// no character that the catalogue's one rule never applies (a control or a bidi control), so
// that the saved name never reads as another.
#include "check.h"
#include "downloads/transfer.h"
#include "protocol/text.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString name = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!download::isSafeFileName(name))
        return 0;
    const QString folder = QStringLiteral("/srv/app/Mod Downloads");
    const QString path = QDir::cleanPath(folder + u'/' + name);
    FUZZ_CHECK(QFileInfo(path).path() == folder);
    FUZZ_CHECK(QFileInfo(path).fileName() == name);
    FUZZ_CHECK(!name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0)));
    for (const char32_t cp : name.toUcs4())
        FUZZ_CHECK(!protocol::isNeverApplied(cp));
    return 0;
}
