/*
 * Looks up mod lists by key and builds request paths by joining prefix and a file name, with no
 * separator added.
 */
#include "protocol/protocol.h"

namespace tarnvale::protocol {

const ModList *findModList(std::string_view key)
{
    for (const ModList *list : modLists) {
        if (list->key == key)
            return list;
    }
    return nullptr;
}

std::string path(std::string_view file)
{
    std::string out(prefix);
    out += file;
    return out;
}

std::string bugReportPath()
{
    // The query holds two fields: the bug-report action and a version of "html".
    std::string out = path(requestScriptFile);
    out += '?';
    out += field::action;
    out += '=';
    out += action::bugreport;
    out += '&';
    out += field::version;
    out += "=html";
    return out;
}

} // namespace tarnvale::protocol
