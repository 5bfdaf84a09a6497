#pragma once

// Dates as the windows show them, in the user's language and time zone (ICU): a date alone in
// the abbreviated style ("Mar 1, 2025"), a date with its time ("Mar 1, 2025, 9:05 AM"), a
// moment relative to now with named forms ("yesterday", "3 hours ago"), and the audit log's
// internet date-time read back.
//
// Thread-safety: pure functions; each call makes its own formatters.

#include "kit/model/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace lw {

// Where dates are shown. Empty fields take the process's defaults (the locale from LANG and
// LC_*, the zone from TZ or /etc/localtime); tests fix both.
struct DateStyle
{
    std::string locale;   // "en_US"
    std::string timeZone; // "Europe/Paris", "UTC"
};

// The date in the abbreviated (medium) style, no time.
std::string abbreviatedDate(Date date, const DateStyle& style = {});
// The date in the abbreviated style and the time in the short style.
std::string abbreviatedDateTime(Date date, const DateStyle& style = {});
// `date` seen from `now` in whole units of the largest that fits (seconds up to years), long
// forms, named where the language has a name ("now", "yesterday", "last week").
std::string relativeDate(Date date, Date now, const DateStyle& style = {});

// An internet date-time in whole seconds, in UTC or with its offset ("2025-03-01T09:05:07Z",
// "2025-03-01T10:05:07+01:00"); none for anything else, an impossible date included.
std::optional<Date> readInternetDateTime(std::string_view text);

} // namespace lw
