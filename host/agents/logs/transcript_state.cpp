#include "host/agents/logs/transcript_state.h"

#include "host/agents/logs/log_json.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

namespace lw {
namespace {

// Closes the log when a read ends, whichever way.
struct FileCloser
{
    int fd = -1;
    ~FileCloser()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The end of the first ASCII run from `pos` that holds no carriage return, 8 bytes at a time.
std::size_t asciiRunEnd(std::string_view text, std::size_t pos)
{
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    while (pos + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + pos, 8);
        const std::uint64_t cr = word ^ (ones * '\r');
        if (((word | ((cr - ones) & ~cr)) & high) != 0) {
            break;
        }
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80 && text[pos] != '\r') {
        ++pos;
    }
    return pos;
}

// Walks the characters (extended grapheme clusters) of the text and returns the byte offset where
// character number `count` begins (the text's size when it has fewer), with the number of
// characters passed in `counted`. Between two ASCII characters there is always a boundary, except
// inside "\r\n", so ASCII runs are skipped without the Unicode tables; an invalid byte is a
// character of its own, as in platform/text.h.
std::size_t characterOffset(std::string_view text, std::size_t count, std::size_t& counted)
{
    std::size_t pos = 0;
    std::size_t n = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        utf8proc_int32_t cp = c;
        std::size_t length = 1;
        if (c >= 0x80) {
            const auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
            if (got <= 0) {
                cp = -1;
            } else {
                length = static_cast<std::size_t>(got);
            }
        }
        bool boundary = true;
        if (pos != 0 && previous >= 0 && cp >= 0) {
            if (previous < 0x80 && cp < 0x80) {
                boundary = !(previous == '\r' && cp == '\n');
                state = 0;
            } else {
                boundary = utf8proc_grapheme_break_stateful(previous, cp, &state);
            }
        }
        if (cp < 0) {
            state = 0;
        }
        if (boundary) {
            if (n == count) {
                counted = n;
                return pos;
            }
            ++n;
        }
        previous = cp;
        pos += length;
        if (cp >= 0 && cp < 0x80 && cp != '\r') {
            // Every byte of the ASCII run that follows starts a character of its own.
            const std::size_t runEnd = asciiRunEnd(text, pos);
            if (runEnd > pos) {
                const std::size_t run = runEnd - pos;
                if (n + run > count) {
                    counted = count;
                    return pos + (count - n);
                }
                n += run;
                pos = runEnd;
                previous = static_cast<unsigned char>(text[pos - 1]);
                state = 0;
            }
        }
    }
    counted = n;
    return text.size();
}

std::size_t countCharacters(std::string_view text)
{
    std::size_t counted = 0;
    characterOffset(text, static_cast<std::size_t>(-1), counted);
    return counted;
}

// Whether a character break lies before and after this code point whenever its neighbours are
// such code points too: ASCII other than a carriage return, and the code points Unicode gives no
// joining role (no combining mark, joiner, emoji, regional indicator, Hangul jamo or prefix).
bool breaksAround(utf8proc_int32_t cp)
{
    if (cp < 0x80) {
        return cp != '\r';
    }
    return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_OTHER;
}

// The code point ending at `end`, with the offset where it begins; none when the bytes before
// `end` are not one whole, valid UTF-8 sequence.
bool codePointBefore(std::string_view text, std::size_t end, std::size_t& start, utf8proc_int32_t& cp)
{
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + lead),
                                      static_cast<utf8proc_ssize_t>(end - lead), &cp);
    if (got <= 0 || static_cast<std::size_t>(got) != end - lead) {
        return false;
    }
    start = lead;
    return true;
}

// Where the last `count` characters of the text begin, found walking back from the end while
// every code point on the way breaks around itself (each one is then a character); none when the
// walk meets any other, which the full forward walk then decides.
std::optional<std::size_t> simpleTailStart(std::string_view text, std::size_t count)
{
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::size_t pos = text.size();
    std::size_t n = 0;
    for (;;) {
        // Eight ASCII bytes without a carriage return are eight characters.
        while (pos > 8 && n + 8 < count) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos - 8, 8);
            const std::uint64_t cr = word ^ (ones * '\r');
            if (((word | ((cr - ones) & ~cr)) & high) != 0) {
                break;
            }
            pos -= 8;
            n += 8;
        }
        if (pos == 0) {
            return 0;
        }
        std::size_t start = pos - 1;
        auto cp = static_cast<utf8proc_int32_t>(static_cast<unsigned char>(text[start]));
        if (cp >= 0x80 ? !codePointBefore(text, pos, start, cp) || !breaksAround(cp) : cp == '\r') {
            return std::nullopt;
        }
        if (n + 1 == count) {
            // The cut lies before this code point: the one before it must break around itself too.
            std::size_t before = 0;
            utf8proc_int32_t previous = 0;
            if (start > 0 && (!codePointBefore(text, start, before, previous) || !breaksAround(previous))) {
                return std::nullopt;
            }
            return start;
        }
        pos = start;
        ++n;
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

// ---- text ----

std::string firstCharacters(std::string_view text, std::size_t count)
{
    if (text.size() <= count) {
        return std::string(text);
    }
    std::size_t counted = 0;
    return std::string(text.substr(0, characterOffset(text, count, counted)));
}

bool longerThan(std::string_view text, std::size_t count)
{
    if (text.size() <= count) {
        return false;
    }
    std::size_t counted = 0;
    return characterOffset(text, count, counted) < text.size();
}

std::string lastCharacters(std::string_view text, std::size_t count)
{
    if (text.size() <= count) {
        return std::string(text);
    }
    if (asciiRunEnd(text, text.size() - count - 1) == text.size()) {
        return std::string(text.substr(text.size() - count));
    }
    if (count > 0) {
        if (const auto start = simpleTailStart(text, count)) {
            return std::string(text.substr(*start));
        }
    }
    // Counting characters needs a known boundary to start from: the start of the text, the byte
    // after a line feed, or a byte between two ASCII characters other than "\r\n". Look back from
    // the end in growing windows, each at least as long as the characters wanted.
    std::size_t window = count + count / 4 + 16;
    for (;;) {
        std::size_t start = 0;
        if (window < text.size()) {
            start = text.size() - window;
            while (start > 0) {
                const auto before = static_cast<unsigned char>(text[start - 1]);
                const auto at = static_cast<unsigned char>(text[start]);
                if (before == '\n' || (before < 0x80 && at < 0x80 && before != '\r')) {
                    break;
                }
                --start;
            }
        }
        const std::string_view tail = text.substr(start);
        const std::size_t have = countCharacters(tail);
        if (have >= count || start == 0) {
            if (have <= count) {
                return std::string(tail);
            }
            std::size_t skipped = 0;
            return std::string(tail.substr(characterOffset(tail, have - count, skipped)));
        }
        window *= 2;
    }
}

std::string summaryLine(std::string_view text, std::size_t limit)
{
    std::string_view line = text;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto lf = text.find('\n', pos);
        const auto piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (!piece.empty()) {
            line = piece;
            break;
        }
        if (lf == std::string_view::npos) {
            break;
        }
        pos = lf + 1;
    }
    if (!longerThan(line, limit)) {
        return std::string(line);
    }
    return firstCharacters(line, limit == 0 ? 0 : limit - 1) + "\u2026";
}

std::optional<Date> parseTimestamp(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS[.f+](Z|±HH:MM)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    double fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        double scale = 0.1;
        const std::size_t first = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first) {
            return std::nullopt;
        }
    }
    std::int64_t offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = (oh * 3600 + om * 60) * (text[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    const std::int64_t whole = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offsetSeconds;
    return Date{static_cast<double>(whole) + fraction};
}

std::optional<Date> parseTimestamp(const simdjson::dom::element* value)
{
    std::string_view text;
    if (value == nullptr || value->get(text) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return parseTimestamp(text);
}

// ---- the reader ----

TranscriptState::TranscriptState(std::string logId, AgentKind logAgent, std::filesystem::path logFile)
    : id(std::move(logId)), agent(logAgent), file(std::move(logFile))
{
}

TranscriptState::~TranscriptState() = default;

std::string_view TranscriptState::partial() const
{
    return {m_buffer.get(), m_held};
}

void TranscriptState::reserveBuffer(std::size_t bytes)
{
    const std::size_t need = bytes + simdjson::SIMDJSON_PADDING;
    if (need <= m_capacity) {
        return;
    }
    const std::size_t capacity = std::max(need, m_capacity + m_capacity / 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (m_held > 0) {
        std::memcpy(grown.get(), m_buffer.get(), m_held);
    }
    m_buffer = std::move(grown);
    m_capacity = capacity;
}

void TranscriptState::resetForCut()
{
    offset = 0;
    steps.clear();
    openTools.clear();
    m_held = 0;
    m_dropping = false;
    // Lines read again would otherwise be counted twice.
    tokens = 0;
    added = 0;
    removed = 0;
    m_droppedSteps = 0;
    m_usageIds = 0;
    m_usageNext = 0;
    m_textWork.clear();
    m_textArena.clear();
    m_textWorkBytes = 0;
    m_pendingInputs.clear();
}

bool TranscriptState::readNew()
{
    FileCloser log{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (log.fd < 0) {
        return false;
    }
    struct stat info {};
    const std::uint64_t size = ::fstat(log.fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (size < offset) {
        resetForCut();
    }
    if (offset >= size) {
        return false;
    }
    bool startsInside = false;
    if (offset == 0 && size > firstReadWindow) {
        offset = size - firstReadWindow;
        startsInside = true;
    }
    // Read in blocks small enough to stay in the processor's cache while their lines are found
    // and parsed, instead of one pass over memory for the read and another for the parse.
    std::size_t want = static_cast<std::size_t>(size - offset);
    bool completed = false;
    while (want > 0) {
        const std::size_t block = std::min(want, readBlock);
        reserveBuffer(m_held + block);
        std::size_t got = 0;
        while (got < block) {
            const ssize_t n = ::pread(log.fd, m_buffer.get() + m_held + got, block - got,
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                endRead();
                return completed; // a failed read takes nothing more
            }
            if (n == 0) {
                break; // cut while reading: take what was there
            }
            got += static_cast<std::size_t>(n);
        }
        offset += got;
        want = got < block ? 0 : want - block;
        // The bound on a held line applies to what is left when the read ends, as for one read.
        // A first read skips up to the first line feed, wherever in the window that lies.
        const bool stillInside = startsInside && std::memchr(m_buffer.get() + m_held, '\n', got) == nullptr;
        completed = consume(got, startsInside, want == 0) || completed;
        startsInside = stillInside;
    }
    return completed;
}

bool TranscriptState::take(std::string_view bytes, bool startsInside)
{
    reserveBuffer(m_held + bytes.size());
    if (!bytes.empty()) {
        std::memcpy(m_buffer.get() + m_held, bytes.data(), bytes.size());
    }
    return consume(bytes.size(), startsInside, true);
}

bool TranscriptState::consume(std::size_t newBytes, bool startsInside, bool readEnds)
{
    // Pending text work (bounded below) is done when the read ends, for the steps that stay.
    struct Deferring
    {
        bool& flag;
        ~Deferring() { flag = false; }
    } deferring{m_deferText};
    m_deferText = true;

    char* const base = m_buffer.get();
    char* begin = base;         // the first byte of the first line to read
    char* fresh = base + m_held; // the new bytes: only these are searched for line feeds
    char* const end = fresh + newBytes;
    bool completed = false;

    if (startsInside || m_dropping) {
        // The tail of a line whose start lies before the window, or the rest of a dropped line.
        auto* lf = static_cast<char*>(std::memchr(fresh, '\n', newBytes));
        if (lf == nullptr) {
            if (m_dropping) {
                m_held = 0;
                return false;
            }
        } else {
            completed = m_dropping;
            m_dropping = false;
            begin = fresh = lf + 1;
        }
    }

    char* last = nullptr;
    if (end > fresh) {
        last = static_cast<char*>(::memrchr(fresh, '\n', static_cast<std::size_t>(end - fresh)));
    }
    if (last == nullptr) {
        // No complete line: hold everything.
        if (begin != base) {
            std::memmove(base, begin, static_cast<std::size_t>(end - begin));
        }
        m_held = static_cast<std::size_t>(end - begin);
    } else {
        completed = true;
        char* lineStart = begin;
        char* searchFrom = fresh; // the held bytes hold no line feed
        while (lineStart <= last) {
            auto* lf = static_cast<char*>(std::memchr(searchFrom, '\n', static_cast<std::size_t>(last + 1 - searchFrom)));
            if (lf != lineStart) {
                handleLine(lineStart, static_cast<std::size_t>(lf - lineStart));
            }
            lineStart = searchFrom = lf + 1;
            if (steps.size() > maxSteps * 8) {
                capSteps(maxSteps); // keeps memory bounded on a long first read; same outcome
            }
            if (m_textWorkBytes > maxTextWorkBytes) {
                finishTextWork(); // earlier than needed; same outcome
            }
            if (m_pendingInputs.size() > maxPendingInputs) {
                copyPendingInputs(); // earlier than needed; same outcome
            }
        }
        if (!m_pendingInputs.empty()) {
            copyPendingInputs(); // before the lines are moved over
        }
        m_held = static_cast<std::size_t>(end - (last + 1));
        if (m_held > 0) {
            std::memmove(base, last + 1, m_held);
        }
    }
    if (readEnds && m_held > maxHeldLine) {
        m_held = 0;
        m_dropping = true;
    }
    if (readEnds) {
        endRead();
    }
    return completed;
}

void TranscriptState::countUsage(std::string_view messageId, std::int64_t count)
{
    // The latest ids first: a message's lines come together.
    for (std::size_t i = 0; i < m_usageIds; ++i) {
        CountedUsage& known = m_countedUsage[(m_usageNext + usageIdsKept - 1 - i) % usageIdsKept];
        if (known.messageId == messageId) {
            // Below the largest count the total is exact and holds the earlier count; at it, the
            // exact total is lost and the total stays there.
            if (tokens != std::numeric_limits<std::int64_t>::max()) {
                tokens = tokenSum(tokens - known.count, count);
            }
            known.count = count;
            return;
        }
    }
    CountedUsage& slot = m_countedUsage[m_usageNext];
    slot.messageId.assign(messageId);
    slot.count = count;
    m_usageNext = (m_usageNext + 1) % usageIdsKept;
    m_usageIds = std::min(m_usageIds + 1, usageIdsKept);
    tokens = tokenSum(tokens, count);
}

std::int64_t tokenSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

void TranscriptState::endRead()
{
    if (steps.size() > maxSteps) {
        capSteps(maxSteps);
    }
    finishTextWork();
}

std::string_view TranscriptState::TextArena::keep(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    char* at = nullptr;
    if (text.size() >= chunkSize / 4) {
        m_large.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
        at = m_large.back().get();
    } else {
        if (chunkSize - m_used < text.size()) {
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(chunkSize));
            m_used = 0;
        }
        at = m_chunks.back().get() + m_used;
        m_used += text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

void TranscriptState::TextArena::clear()
{
    // Nothing stays between reads: the hub keeps a reader for every log it follows.
    m_chunks.clear();
    m_used = chunkSize;
    m_large.clear();
}

void TranscriptState::schedule(TextWork work)
{
    if (!m_deferText || work.step >= steps.size()) {
        runTextWork(work);
        return;
    }
    work.source = m_textArena.keep(work.source);
    m_textWorkBytes += work.source.size();
    m_textWork.push_back(work);
}

void TranscriptState::finishTextWork()
{
    for (auto& work : m_textWork) {
        runTextWork(work);
    }
    m_textWork.clear();
    m_textArena.clear();
    m_textWorkBytes = 0;
}

void TranscriptState::runTextWork(TextWork& work)
{
    if (work.step >= steps.size()) {
        return;
    }
    Step& step = steps[work.step];
    switch (work.kind) {
    case TextWork::Kind::summary:
        step.title = summaryLine(work.source, work.titleLength);
        switch (work.detail) {
        case TextWork::Detail::none:
            break;
        case TextWork::Detail::whenCut:
            if (longerThan(work.source, work.titleLength)) {
                step.detail = firstCharacters(work.source, work.detailLimit);
            }
            break;
        case TextWork::Detail::cut:
            step.detail = firstCharacters(work.source, work.detailLimit);
            break;
        case TextWork::Detail::whole:
            step.detail = std::string(work.source);
            break;
        }
        break;
    case TextWork::Kind::claudeOutput:
        finishCommandOutput(step, work.source, work.failed);
        break;
    case TextWork::Kind::codexOutput:
        if (step.kind == Step::Kind::command) {
            std::string tail = lastCharacters(work.source, 3000);
            if (!step.detail) {
                step.detail.emplace();
            }
            step.detail->reserve(step.detail->size() + 2 + tail.size());
            step.detail->append("\n\n").append(tail);
            if (work.failed) {
                step.title += " \u00b7 denied";
            }
        }
        break;
    }
}

void TranscriptState::handleLine(const char* line, std::size_t length)
{
    // Only an object can be a record: anything else is skipped before the parser sees it.
    std::size_t first = 0;
    while (first < length && (line[first] == ' ' || line[first] == '\t' || line[first] == '\r')) {
        ++first;
    }
    if (first == length || line[first] != '{') {
        return;
    }
    simdjson::dom::parser& parser = logParser();
    simdjson::dom::object record;
    auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line), length, false).get(record);
    if (error == simdjson::UTF8_ERROR) {
        // One bad byte must not cost the whole record: read it with the bytes replaced, a copy
        // that ends with this line.
        const simdjson::padded_string repaired(toValidUtf8({line, length}));
        error = parser.parse(repaired).get(record);
        if (!error) {
            ingest(record);
        }
        releaseLargeParser(length);
        return;
    }
    if (!error) {
        m_line = {line, length};
        ingest(record);
        m_line = {};
    }
    releaseLargeParser(length);
}

void TranscriptState::ingest(const simdjson::dom::object& record)
{
    if (agent == AgentKind::codex) {
        ingestCodex(record);
    } else {
        ingestClaude(record);
    }
}

void TranscriptState::addTextStep(std::string_view stepId, Step::Kind kind, std::string_view text, std::size_t titleLength,
                                  Date at)
{
    Step step;
    step.id = stepId;
    step.kind = kind;
    step.at = at;
    steps.push_back(std::move(step));
    schedule({.kind = TextWork::Kind::summary,
              .step = steps.size() - 1,
              .source = text,
              .titleLength = titleLength,
              .detail = TextWork::Detail::whenCut,
              .detailLimit = 4000});
}

void TranscriptState::forgetPendingInput(std::string_view toolId)
{
    std::erase_if(m_pendingInputs, [&](const PendingInput& pending) { return pending.toolId == toolId; });
}

Step* TranscriptState::closeOpenTool(std::string_view toolId)
{
    const auto entry = openTools.find(toolId);
    if (entry == openTools.end()) {
        return nullptr;
    }
    forgetPendingInput(toolId);
    const std::int64_t index = entry->second.step;
    openTools.erase(entry);
    if (index < 0 || static_cast<std::size_t>(index) >= steps.size()) {
        return nullptr;
    }
    return &steps[static_cast<std::size_t>(index)];
}

void TranscriptState::capSteps(std::size_t keep)
{
    if (steps.size() <= keep) {
        return;
    }
    const std::size_t drop = steps.size() - keep;
    m_droppedSteps += drop;
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(drop));
    // Every step moved down by `drop`: an open call whose step went is closed with it.
    for (auto it = openTools.begin(); it != openTools.end();) {
        const std::int64_t moved = it->second.step - static_cast<std::int64_t>(drop);
        if (moved < 0 || steps[static_cast<std::size_t>(moved)].id != it->first) {
            it = openTools.erase(it);
        } else {
            it->second.step = moved;
            ++it;
        }
    }
    // The sources of dropped work stay in the arena until the read ends (bounded by
    // maxTextWorkBytes).
    std::erase_if(m_textWork, [&](TextWork& work) {
        if (work.step < drop) {
            return true;
        }
        work.step -= drop;
        return false;
    });
}

std::optional<LastOpenTool> TranscriptState::lastOpenTool() const
{
    const std::pair<const std::string, OpenTool>* best = nullptr;
    for (const auto& entry : openTools) {
        if (best == nullptr || entry.second.step > best->second.step) {
            best = &entry;
        }
    }
    if (best == nullptr || best->second.step < 0 || static_cast<std::size_t>(best->second.step) >= steps.size()) {
        return std::nullopt;
    }
    return LastOpenTool{best->first, best->second.name, best->second.input,
                        steps[static_cast<std::size_t>(best->second.step)]};
}

std::string TranscriptState::displayPath(std::string_view path) const
{
    if (path.empty()) {
        return "a file";
    }
    if (!cwd.empty() && path.size() > cwd.size() + 1 && path.starts_with(cwd) && path[cwd.size()] == '/') {
        return std::string(path.substr(cwd.size() + 1));
    }
    const char* home = std::getenv("HOME");
    std::string_view homeView = home != nullptr ? home : "";
    while (homeView.size() > 1 && homeView.ends_with('/')) {
        homeView.remove_suffix(1);
    }
    if (!homeView.empty() && homeView != "/" && path.starts_with(homeView) &&
        (path.size() == homeView.size() || path[homeView.size()] == '/')) {
        return "~" + std::string(path.substr(homeView.size()));
    }
    return std::string(path);
}

std::vector<std::string> TranscriptState::displayPath(const std::vector<std::string>& paths) const
{
    std::vector<std::string> shown;
    shown.reserve(paths.size());
    for (const auto& path : paths) {
        shown.push_back(displayPath(path));
    }
    return shown;
}

void TranscriptState::addPrompt(std::string_view text, std::string_view stepId, Date at)
{
    const std::string_view trimmed = trimSpace(text);
    if (trimmed.empty() || trimmed.starts_with("<") || trimmed.starts_with("Caveat:") ||
        trimmed.starts_with("[Request interrupted")) {
        if (trimmed.starts_with("[Request interrupted")) {
            // The agent's note that it stopped: the turn is the user's to take, not taken.
            interruptedOrError = true;
            lastIsUser = false;
        }
        return;
    }
    interruptedOrError = false;
    lastIsUser = true;
    if (title.empty()) {
        title = summaryLine(trimmed, 80);
    }
    addTextStep(stepId, Step::Kind::prompt, trimmed, 200, at);
}

void TranscriptState::recordLineTime(const simdjson::dom::object& record, Date& t)
{
    simdjson::dom::element stamp;
    recordLineTime(record.at_key("timestamp").get(stamp) == simdjson::SUCCESS ? &stamp : nullptr, t);
}

void TranscriptState::recordLineTime(const simdjson::dom::element* stamp, Date& t)
{
    const std::optional<Date> parsed = parseTimestamp(stamp);
    t = parsed ? *parsed : currentTime();
    if (!started) {
        started = t;
    }
    if (t.seconds >= updated.seconds) {
        updated = t;
    }
}

} // namespace lw
