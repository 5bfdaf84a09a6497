#include "host/app/settings/date_text.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace lw {

namespace {

icu::Locale localeOf(const DateStyle& style)
{
    return style.locale.empty() ? icu::Locale::getDefault() : icu::Locale(style.locale.c_str());
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string formatDate(Date date, icu::DateFormat::EStyle timeStyle, const DateStyle& style)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, timeStyle, localeOf(style)));
    if (!format) {
        return {};
    }
    if (!style.timeZone.empty()) {
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(style.timeZone)));
    }
    icu::UnicodeString text;
    format->format(static_cast<UDate>(date.seconds * 1000.0), text);
    return utf8(text);
}

// The number written by `count` ASCII digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::string abbreviatedDate(Date date, const DateStyle& style)
{
    return formatDate(date, icu::DateFormat::kNone, style);
}

std::string abbreviatedDateTime(Date date, const DateStyle& style)
{
    return formatDate(date, icu::DateFormat::kShort, style);
}

std::string relativeDate(Date date, Date now, const DateStyle& style)
{
    struct Unit
    {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The largest unit the distance fills at least once; calendar months and years counted
    // as 30 and 365 days.
    static constexpr Unit units[] = {
        {365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
        {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
        {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE},
        {1.0, UDAT_REL_UNIT_SECOND},
    };
    const double distance = date.seconds - now.seconds;
    Unit chosen = units[std::size(units) - 1];
    for (const Unit& unit : units) {
        if (std::fabs(distance) >= unit.seconds) {
            chosen = unit;
            break;
        }
    }
    // Whole units, cut toward zero; a non-finite distance reads as now.
    double count = std::isfinite(distance) ? std::trunc(distance / chosen.seconds) : 0.0;
    if (count == 0) {
        count = 0; // no "-0", which would read as a past moment
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter format(localeOf(style), nullptr, UDAT_STYLE_LONG,
                                          UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) {
        return {};
    }
    icu::UnicodeString text;
    format.format(count, chosen.unit, text, status);
    return U_FAILURE(status) ? std::string() : utf8(text);
}

std::optional<Date> readInternetDateTime(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM.
    if (text.size() != 20 && text.size() != 25) {
        return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return std::nullopt;
    }
    int offset = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') {
            return std::nullopt;
        }
    } else {
        const int sign = text[19] == '+' ? 1 : text[19] == '-' ? -1 : 0;
        const int offsetHours = digits(text, 20, 2);
        const int offsetMinutes = digits(text, 23, 2);
        if (sign == 0 || text[22] != ':' || offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 ||
            offsetMinutes > 59) {
            return std::nullopt;
        }
        offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // A leap second reads as the next second's start, as the audit log never writes one.
    const double seconds = static_cast<double>(days) * 86400.0 + hour * 3600 + minute * 60 + second - offset;
    return Date{seconds};
}

} // namespace lw
