/*
 * Cuts diagnostics from the front into one view per message; the views point into the caller's
 * buffer, which must outlive them.
 */
#include "config/configuration.hpp"

namespace dislocorr {

std::vector<std::string_view> diagnostic_messages(std::string_view diagnostics) {
    std::vector<std::string_view> messages;
    while (!diagnostics.empty()) {
        std::size_t length = 0;
        std::size_t separator = 0;
        if (diagnostics.starts_with(origin_warning)) {
            // Matched whole before any line feed is searched for, so one inside it cannot split
            // it; its last character is dropped as separator.
            length = origin_warning.size() - 1;
            separator = 1;
        } else {
            const std::size_t line_feed = diagnostics.find('\n');
            length = line_feed == std::string_view::npos ? diagnostics.size() : line_feed;
            // Without a line feed the rest is the last message: "a\n\nb" gives "a", "" and "b".
            separator = line_feed == std::string_view::npos ? 0 : 1;
        }
        messages.push_back(diagnostics.substr(0, length));
        diagnostics.remove_prefix(length + separator);
    }
    return messages;
}

}  // namespace dislocorr
