/*
 * Turns the options a link sent into log entries and brings the dialog's fields into line with
 * them. linkChanges compares the value sent with the one read before, reportLinkChanges fetches
 * the options from the plug-in, then logs and returns the result, and showSentOptions edits the
 * caller's list in place. When the link sent nothing, there are no entries and no edits.
 */
#include "link_options.h"

namespace qirhost {

namespace {

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

}  // namespace

std::vector<LinkChange> linkChanges(const LinkOptions& options, const std::string& store)
{
    std::vector<LinkChange> out;
    if (!options.sent)
        return out;
    const std::string from = store.empty() ? "the plug-in's settings" : store;
    const bool now = options.rainShutdown;
    if (!options.rainSnowRead) {
        out.push_back(LinkChange{LogLevel::Info,
                                 std::string("the link set the controller's rain shutdown to ") +
                                     onOff(now) + ", from " + from +
                                     " (the controller did not report it before)"});
    } else if (options.rainSnowBefore != now) {
        // Equal values add no entry, so a link that changed nothing stays out of the log.
        out.push_back(LinkChange{LogLevel::Warning,
                                 std::string("the link set the controller's rain shutdown to ") +
                                     onOff(now) + " (it was " + onOff(options.rainSnowBefore) +
                                     "), from " + from});
    }
    return out;
}

std::vector<LinkChange> reportLinkChanges(ControllerStatusInterface& status,
                                          const std::string& store)
{
    LinkOptions options;
    // Without the options nothing can be compared; the caller gets an empty list.
    if (status.lastLinkOptions(&options) != 0)
        return std::vector<LinkChange>();
    std::vector<LinkChange> changes = linkChanges(options, store);
    for (const LinkChange& c : changes)
        logLine(c.level, c.text);
    return changes;
}

void showSentOptions(std::vector<std::pair<std::string, std::string>>& values,
                     const LinkOptions& options)
{
    if (!options.sent)
        return;
    // Both fields follow the one rainShutdown value; a field missing from the list is not added.
    for (auto& v : values)
        if (v.first == "autoShutdown" || v.first == "rainShutdown")
            v.second = options.rainShutdown ? "1" : "0";
}

}  // namespace qirhost
