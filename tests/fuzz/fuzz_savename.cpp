// The download window's file-name check on any name: a name it accepts names a file directly
// inside the download folder, never the folder itself, its parent or anything deeper.
#include "check.h"
#include "downloads/transfer.h"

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
    return 0;
}
