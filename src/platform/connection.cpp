#include "platform/connection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>
#include <dlfcn.h>

namespace tarnvale::platform {

namespace {

using Entry = const NetworkModule *(*)();

constexpr auto entryName = "tarnvale_network_module";

struct Loaded {
    const NetworkModule *module = nullptr;
    QString why;
};

Loaded checked(Entry entry, const QString &where)
{
    const NetworkModule *module = entry();
    if (!module || module->version != NetworkModule::currentVersion)
        return {nullptr, where + QStringLiteral(" belongs to another build of the program")};
    return {module, {}};
}

Loaded load()
{
    // Linked into the process (the tests do so): nothing to load.
    if (auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, entryName)))
        return checked(entry, QStringLiteral("the linked network module"));
    // Beside the executable (a build tree, an unpacked copy), or in the program's own library
    // folder when installed (/usr/bin/tarnvale, /usr/lib/<triplet>/tarnvale/). Only these two
    // files are tried, by their full paths: the loader's search path is never used.
    const QString exeDir = QCoreApplication::applicationDirPath();
    const QStringList candidates{
        exeDir + QStringLiteral("/libtarnvale-network.so"),
        exeDir + QStringLiteral("/../" TARNVALE_MODULE_DIR "/libtarnvale-network.so"),
    };
    QStringList failures;
    for (const QString &file : candidates) {
        if (!QFileInfo::exists(file))
            continue;
        QLibrary library(file); // stays loaded: the program never unloads it
        if (auto entry = reinterpret_cast<Entry>(library.resolve(entryName)))
            return checked(entry, file);
        failures << library.errorString();
    }
    if (failures.isEmpty())
        failures << QStringLiteral("there is no libtarnvale-network.so beside the program or in "
                                   "../" TARNVALE_MODULE_DIR);
    const QString why = failures.join(QStringLiteral("; "));
    // The request's message says what the user can do; the details are for whoever looks.
    qWarning("tarnvale: the network module could not be loaded: %s", qPrintable(why));
    return {nullptr, why};
}

} // namespace

const NetworkModule *networkModule(QString *why)
{
    static const Loaded loaded = load();
    if (why)
        *why = loaded.why;
    return loaded.module;
}

} // namespace tarnvale::platform
