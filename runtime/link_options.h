// What a link changed in the controller's own options, for the log. The
// plug-in's link sends the options stored in the settings store (auto and
// rain shutdown, see LinkOptions); where the controller held another value
// before, that is a change the owner must hear of: another host's store, a
// change made at the controller, or a store that lost a change.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller_status.h"
#include "log.h"

namespace qirhost {

struct LinkChange {
    LogLevel level = LogLevel::Warning;
    // "the link set the controller's rain shutdown to on (it was off), from
    // /var/lib/qirdome/QIRDome.ini"
    std::string text;
};

// The changes options made, the values coming from store (the settings
// file's path; "" for the plug-in's store).
std::vector<LinkChange> linkChanges(const LinkOptions& options, const std::string& store);

// Asks the plug-in what its last link did, logs each change (a known
// change at warning, one whose earlier value the controller did not report
// at info) and returns them.
std::vector<LinkChange> reportLinkChanges(ControllerStatusInterface& status,
                                          const std::string& store);

// The dialog's fields as the controller holds them after the link: the link
// read its values before it sent the stored options, so the two shutdown
// fields take the value it sent.
void showSentOptions(std::vector<std::pair<std::string, std::string>>& values,
                     const LinkOptions& options);

}  // namespace qirhost
