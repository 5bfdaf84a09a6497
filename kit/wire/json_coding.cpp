#include "kit/wire/json_coding.h"

#include <algorithm>

namespace lw::json {

std::string_view errorKindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::typeMismatch:
        return "type mismatch";
    case ErrorKind::valueNotFound:
        return "value not found";
    case ErrorKind::keyNotFound:
        return "key not found";
    case ErrorKind::dataCorrupted:
        return "data corrupted";
    }
    return "data corrupted";
}

std::string KeyPath::text() const
{
    std::string out;
    for (const auto& part : m_parts) {
        if (part.isIndex) {
            out += "[" + std::to_string(part.index) + "]";
            continue;
        }
        if (!out.empty()) {
            out += '.';
        }
        out += part.key;
    }
    return out;
}

DecodingError::DecodingError(ErrorKind k, std::string p, std::string d)
    : std::runtime_error(std::string(errorKindName(k)) + (p.empty() ? "" : " at " + p) + ": " + d), kind(k),
      path(std::move(p)), description(std::move(d))
{
}

EncodingError::EncodingError(std::string p, std::string d)
    : std::runtime_error((p.empty() ? std::string() : "at " + p + ": ") + d), path(std::move(p)),
      description(std::move(d))
{
}

TooLargeError::TooLargeError(std::size_t l)
    : std::runtime_error("The text would be longer than " + std::to_string(l) + " bytes."), limit(l)
{
}

namespace {

// The text one byte of a valid UTF-8 string takes, as Writer::string writes it.
std::size_t escapedSize(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"':
    case '\\':
    case '/':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f':
        return 2;
    default:
        return c < 0x20 ? 6 : 1;
    }
}

} // namespace

std::size_t stringTextSize(std::string_view s)
{
    std::string repaired;
    if (!isValidUtf8(s)) {
        repaired = toValidUtf8(s);
        s = repaired;
    }
    std::size_t size = 2;
    for (const char ch : s) {
        size += escapedSize(ch);
    }
    return size;
}

std::size_t fittingTextSuffix(std::string_view s, std::size_t room)
{
    std::size_t size = 2;
    std::size_t start = s.size();
    while (start > 0 && size + escapedSize(s[start - 1]) <= room) {
        size += escapedSize(s[start - 1]);
        --start;
    }
    // A character cut in two would be repaired into another one: its remaining bytes go too.
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return start;
}

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned slashSextet = 63; // the "/" of the alphabet, which the writer escapes

// The four sextets of a group of `count` (1 to 3) bytes; those past the bytes are padding.
struct Sextets
{
    unsigned value[4];
};

Sextets sextetsOf(const std::uint8_t* group, std::size_t count)
{
    const unsigned b0 = group[0];
    const unsigned b1 = count > 1 ? group[1] : 0;
    const unsigned b2 = count > 2 ? group[2] : 0;
    return {{b0 >> 2, ((b0 & 3) << 4) | (b1 >> 4), ((b1 & 15) << 2) | (b2 >> 6), b2 & 63}};
}

// The text one group adds: four characters, and a backslash before each "/".
std::size_t groupTextSize(const std::uint8_t* group, std::size_t count)
{
    const Sextets s = sextetsOf(group, count);
    std::size_t size = 4;
    for (std::size_t i = 0; i <= count; ++i) {
        size += s.value[i] == slashSextet ? 1 : 0;
    }
    return size;
}

} // namespace

std::size_t dataTextSize(std::span<const std::uint8_t> bytes)
{
    std::size_t size = 2;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        size += groupTextSize(bytes.data() + at, std::min<std::size_t>(3, bytes.size() - at));
    }
    return size;
}

std::size_t fittingDataPrefix(std::span<const std::uint8_t> bytes, std::size_t room)
{
    std::size_t size = 2;
    if (room < size) {
        return 0;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        const std::size_t more = groupTextSize(bytes.data() + at, count);
        if (size + more > room) {
            // A shorter last group may still fit where the whole one does not: its padding is
            // never escaped.
            for (std::size_t shorter = count - 1; shorter > 0; --shorter) {
                if (size + groupTextSize(bytes.data() + at, shorter) <= room) {
                    return at + shorter;
                }
            }
            return at;
        }
        size += more;
        at += count;
    }
    return at;
}

void Writer::data(const Data& bytes)
{
    // Measured first, so a value past the limit is refused before any of its text is made, and
    // written straight into the output: a read of tens of megabytes is never held twice as text.
    const std::size_t size = dataTextSize(bytes);
    reserveRoom(size);
    const std::size_t start = m_out.size();
    m_out.resize(start + size);
    char* out = m_out.data() + start;
    *out++ = '"';
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        const Sextets s = sextetsOf(bytes.data() + at, count);
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > count) {
                *out++ = '=';
                continue;
            }
            if (s.value[i] == slashSextet) {
                *out++ = '\\';
            }
            *out++ = base64Alphabet[s.value[i]];
        }
    }
    *out++ = '"';
}

void Writer::string(std::string_view s)
{
    // At least the quotes and every byte: a long string past the limit is refused before it is
    // copied.
    reserveRoom(s.size() + 2);
    // Text from the system (file names, process names, terminal output) can hold
    // bytes that are not UTF-8; those are replaced so the output stays valid JSON.
    std::string repaired;
    if (!isValidUtf8(s)) {
        repaired = toValidUtf8(s);
        s = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    m_out += '"';
    std::size_t sinceCheck = 0;
    for (const char ch : s) {
        // Escapes may make the text up to six times the string: it is checked as it grows.
        if (++sinceCheck == 64 * 1024) {
            sinceCheck = 0;
            check();
        }
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '/':
            m_out += "\\/";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\f':
            m_out += "\\f";
            break;
        default:
            if (c < 0x20) {
                m_out += "\\u00";
                m_out += hex[c >> 4];
                m_out += hex[c & 15];
            } else {
                m_out += ch;
            }
        }
    }
    m_out += '"';
    check();
}

void Writer::number(double v, const KeyPath& path)
{
    if (!std::isfinite(v)) {
        throw EncodingError(path.text(), "A number that is not finite cannot be written.");
    }
    if (v == 0 && std::signbit(v)) {
        // to_chars writes "-0", which a JSON reader takes for the integer 0: the sign
        // would be lost and the text would change on the next write.
        append("-0.0");
        return;
    }
    // to_chars gives the shortest text that reads back to the same double, and
    // writes a whole value without a fraction ("2", "1e+21").
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Dom parse(std::string_view text)
{
    struct TooDeep
    {
    };
    const Dom::parser_callback_t limitDepth = [](int depth, Dom::parse_event_t, Dom&) {
        if (depth >= maxDepth) { // depth counts the levels above this one
            throw TooDeep{};
        }
        return true;
    };
    try {
        return Dom::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/true,
                          /*ignore_comments=*/false);
    } catch (const TooDeep&) {
        throw DecodingError(ErrorKind::dataCorrupted, "", "The JSON nests too deeply.");
    } catch (const Dom::exception& e) {
        throw DecodingError(ErrorKind::dataCorrupted, "",
                            std::string("The data isn't valid JSON: ") + e.what());
    }
}

void fail(ErrorKind kind, const KeyPath& path, std::string description)
{
    throw DecodingError(kind, path.text(), std::move(description));
}

std::string_view domKindName(const Dom& j)
{
    switch (j.type()) {
    case Dom::value_t::null:
        return "null";
    case Dom::value_t::object:
        return "an object";
    case Dom::value_t::array:
        return "an array";
    case Dom::value_t::string:
        return "a string";
    case Dom::value_t::boolean:
        return "a Boolean";
    case Dom::value_t::number_integer:
    case Dom::value_t::number_unsigned:
    case Dom::value_t::number_float:
        return "a number";
    case Dom::value_t::binary:
    case Dom::value_t::discarded:
        break;
    }
    return "something else";
}

double readDouble(const Dom& j, const KeyPath& path)
{
    if (!j.is_number()) {
        fail(ErrorKind::typeMismatch, path,
             "Expected a number but found " + std::string(domKindName(j)) + ".");
    }
    return j.get<double>();
}

std::string readString(const Dom& j, const KeyPath& path)
{
    if (!j.is_string()) {
        fail(ErrorKind::typeMismatch, path,
             "Expected a string but found " + std::string(domKindName(j)) + ".");
    }
    return j.get<std::string>();
}

Data readData(const Dom& j, const KeyPath& path)
{
    const std::string text = readString(j, path);
    std::string bytes;
    if (!base64Decode(text, bytes)) {
        fail(ErrorKind::dataCorrupted, path, "Encountered Data is not valid Base64.");
    }
    return Data(bytes.begin(), bytes.end());
}

void expectObject(const Dom& j, const KeyPath& path)
{
    if (!j.is_object()) {
        fail(ErrorKind::typeMismatch, path,
             "Expected an object but found " + std::string(domKindName(j)) + ".");
    }
}

} // namespace lw::json
